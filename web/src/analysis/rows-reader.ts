// Reads the rows document of a ride from the bytes of its reply. The ride in
// progress is fetched again every 3 s and only grows at the end of its rows,
// while decoding and parsing the whole document of a long ride is the largest
// cost of that refresh. So the reader keeps the bytes it read last: when they
// are unchanged up to the end of the rows, only what follows (the new rows and
// the members after the rows) is decoded and parsed, and the rows already
// read are kept as they are. Pure: no fetch, no DOM.
import type { RideRowsDocument } from '../api/types';

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const ROWS_KEY = new TextEncoder().encode('"rows"');

/** The index of the quote that closes the string opened at `open`; the length when it never closes. */
function stringEnd(bytes: Uint8Array, open: number): number {
  let i = open + 1;
  // UTF-8 continuation bytes are never ASCII, so a byte-wise search is safe.
  while (i < bytes.length && bytes[i] !== QUOTE) i += bytes[i] === BACKSLASH ? 2 : 1;
  return i;
}

/**
 * The index of the first bracket or brace from `from` that closes a level
 * opened before `from`; -1 when there is none.
 */
function levelEnd(bytes: Uint8Array, from: number): number {
  let depth = 0;
  for (let i = from; i < bytes.length; i += 1) {
    const c = bytes[i];
    if (c === QUOTE) i = stringEnd(bytes, i);
    else if (c === OPEN_OBJECT || c === OPEN_ARRAY) depth += 1;
    else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      if (depth === 0) return i;
      depth -= 1;
    }
  }
  return -1;
}

function isRowsKey(bytes: Uint8Array, at: number): boolean {
  for (let k = 0; k < ROWS_KEY.length; k += 1) if (bytes[at + k] !== ROWS_KEY[k]) return false;
  return true;
}

/**
 * The "[" that opens the rows of a valid document: the value of the first
 * member spelled "rows" of the top object; -1 when there is none.
 */
function rowsOpen(bytes: Uint8Array): number {
  let depth = 0;
  let afterRowsKey = false;
  for (let i = 0; i < bytes.length; i += 1) {
    const c = bytes[i];
    if (c === QUOTE) {
      afterRowsKey = depth === 1 && isRowsKey(bytes, i);
      i = stringEnd(bytes, i);
    } else if (c === OPEN_ARRAY && depth === 1 && afterRowsKey) {
      return i;
    } else if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
      depth += 1;
    } else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      depth -= 1;
    } else if (c === COMMA) {
      afterRowsKey = false;
    }
  }
  return -1;
}

/** Whether a and b hold the same bytes in [0, length); both are at least that long. */
function samePrefix(a: Uint8Array, b: Uint8Array, length: number): boolean {
  // Four bytes at a time where both views start on a word boundary (fetched buffers do).
  let i = 0;
  if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
    const words = length >>> 2;
    const wa = new Int32Array(a.buffer, a.byteOffset, words);
    const wb = new Int32Array(b.buffer, b.byteOffset, words);
    for (let w = 0; w < words; w += 1) if (wa[w] !== wb[w]) return false;
    i = words << 2;
  }
  for (; i < length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

type Members = Record<string, unknown>;

/** What the last read left: its bytes, where its rows end, and its document cut at the rows. */
interface LastRead {
  bytes: Uint8Array;
  /** Index of the "]" that closes the rows. */
  rowsClose: number;
  doc: RideRowsDocument;
  /** The members before the rows, with `rows` in its place. */
  head: Members;
}

const decoder = new TextDecoder();

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isMembers = (value: unknown): value is Members =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export class RowsDocumentReader {
  private last: LastRead | null = null;

  /** The document in `buffer`; null when it is not a JSON object with rows. */
  read(buffer: ArrayBuffer): RideRowsDocument | null {
    const bytes = new Uint8Array(buffer);
    return this.readGrown(bytes) ?? this.readWhole(bytes);
  }

  /** Drops the bytes and the document kept from the last read. */
  forget(): void {
    this.last = null;
  }

  /** The last document grown at the end of its rows; null when it is anything else. */
  private readGrown(bytes: Uint8Array): RideRowsDocument | null {
    const last = this.last;
    if (!last || bytes.length <= last.rowsClose || !samePrefix(bytes, last.bytes, last.rowsClose)) return null;
    const rowsClose = levelEnd(bytes, last.rowsClose);
    if (rowsClose < 0) return null;
    const tail = bytes.subarray(rowsClose + 1);
    const lastTail = last.bytes.subarray(last.rowsClose + 1);
    if (rowsClose === last.rowsClose && tail.length === lastTail.length && samePrefix(tail, lastTail, tail.length)) {
      return last.doc;
    }
    // New rows follow a comma, except the first rows of a list that was empty.
    const hadRows = last.doc.rows.length > 0;
    const next = bytes[last.rowsClose];
    if (hadRows && next !== COMMA && next !== CLOSE_ARRAY) return null;
    const added = parse(
      `[${decoder.decode(bytes.subarray(hadRows ? last.rowsClose + 1 : last.rowsClose, rowsClose))}]`,
    );
    // The members after the rows: "," … "}", or "}" alone.
    const rest = decoder.decode(tail);
    const after = rest.startsWith(',') ? parse(`{${rest.slice(1)}`) : rest.startsWith('}') ? parse(`{${rest}`) : null;
    if (!Array.isArray(added) || !isMembers(after) || 'rows' in after) return null;
    const doc = { ...last.head, rows: last.doc.rows.concat(added), ...after } as unknown as RideRowsDocument;
    this.last = { bytes, rowsClose, doc, head: last.head };
    return doc;
  }

  private readWhole(bytes: Uint8Array): RideRowsDocument | null {
    this.last = null;
    const doc = parse(decoder.decode(bytes));
    if (!isMembers(doc) || !Array.isArray(doc.rows)) return null;
    const open = rowsOpen(bytes);
    const rowsClose = open < 0 ? -1 : levelEnd(bytes, open + 1);
    // The head parsed on its own, with the rows cut off: `"rows":` + `null}`.
    const head = rowsClose < 0 ? undefined : parse(`${decoder.decode(bytes.subarray(0, open))}null}`);
    if (isMembers(head)) this.last = { bytes, rowsClose, doc: doc as unknown as RideRowsDocument, head };
    return doc as unknown as RideRowsDocument;
  }
}
