import { describe, expect, it } from 'vitest';
import { RowsDocumentReader } from '../src/analysis/rows-reader';

const row = (t: number, stage: string | null = null) => ({
  t,
  ts: 1_700_000_000_000 + t * 1000,
  w: 200 + (t % 7),
  hr: 140,
  cad: 90.5,
  tq: null,
  bl: null,
  targetW: null,
  stage,
});

// Route names and stages that a byte-wise scan could trip over: non-ASCII text,
// quotes, backslashes, brackets and the text of the next member.
const header = { file: 'session-2026-05-04_07-30-00.csv', routeId: 'r1', routeName: '环湖 "东线" [a\\b]' };
const rows = (n: number) =>
  Array.from({ length: n }, (_, t) => row(t, t % 5 === 0 ? `爬坡 ]},"rrIntervals":[ \\"${t}` : null));
const text = (doc: object) => JSON.stringify(doc);
const bytes = (doc: object | string) => new TextEncoder().encode(typeof doc === 'string' ? doc : text(doc)).buffer;

const base = { ...header, rows: rows(10), rrIntervals: [800, 810.5] };

describe('reading the rows document', () => {
  it('reads a whole document as JSON.parse does, and refuses what is not one', () => {
    const reader = new RowsDocumentReader();
    expect(reader.read(bytes(base))).toEqual(base);
    expect(new RowsDocumentReader().read(bytes('{"rows":'))).toBeNull();
    expect(new RowsDocumentReader().read(bytes('[1]'))).toBeNull();
    expect(new RowsDocumentReader().read(bytes('{"rows":{}}'))).toBeNull();
    // Spaces between the tokens do not matter.
    const spaced = JSON.stringify(base, null, 1);
    expect(new RowsDocumentReader().read(bytes(spaced))).toEqual(base);
  });

  it('keeps the rows it read when the ride grew, and the same document when nothing changed', () => {
    const reader = new RowsDocumentReader();
    const first = reader.read(bytes(base))!;
    const grown = { ...base, rows: rows(13), rrIntervals: [800, 810.5, 790] };
    const second = reader.read(bytes(grown))!;
    expect(second).toEqual(grown);
    expect(second.rows[9]).toBe(first.rows[9]); // read once, not again
    expect(reader.read(bytes(grown))).toBe(second);
    const moreBeats = { ...grown, rrIntervals: [...grown.rrIntervals, 801] };
    const third = reader.read(bytes(moreBeats))!;
    expect(third).toEqual(moreBeats);
    expect(third.rows[12]).toBe(second.rows[12]);
  });

  // Each document is read after `base`; the result must equal JSON.parse of its text.
  const after: [string, string][] = [
    ['rows added to an empty list', text({ ...header, rows: [row(0)], rrIntervals: [] })],
    ['another route name', text({ ...base, routeName: '环湖' })],
    ['an earlier row changed', text({ ...base, rows: [row(0, 'x'), ...base.rows.slice(1)] })],
    ['fewer rows', text({ ...base, rows: rows(4) })],
    ['no rows', text({ ...base, rows: [] })],
    ['a member added after the rows', text({ ...base, rows: rows(12), note: 'n' })],
    ['the members after the rows gone', text({ ...header, rows: rows(12) })],
    ['a second "rows" member after the rows', `${text(base).slice(0, -1)},"rows":[1]}`],
    ['spaces in the grown part', text(base).replace(/\],"rrIntervals"/, ' , {"t":99} ] ,"rrIntervals"')],
  ];
  it.each(after)('reads %s as JSON.parse does', (_name, next) => {
    const reader = new RowsDocumentReader();
    reader.read(bytes(base));
    expect(reader.read(bytes(next))).toEqual(JSON.parse(next));
  });

  it('starting from an empty list, grows it', () => {
    const reader = new RowsDocumentReader();
    reader.read(bytes({ ...header, rows: [], rrIntervals: [] }));
    const next = { ...header, rows: rows(2), rrIntervals: [700] };
    expect(reader.read(bytes(next))).toEqual(next);
  });

  it.each([
    ['a grown document cut short', text({ ...base, rows: rows(12) }).slice(0, -40)],
    ['rows joined without a comma', text(base).replace(/\],"rrIntervals"/, '{"t":99}],"rrIntervals"')],
    ['a member after the rows without a comma', text(base).replace(/\],"rrIntervals"/, ']"rrIntervals"')],
    ['text after the document', `${text({ ...base, rows: rows(12) })}}`],
  ])('refuses %s after a document it read', (_name, next) => {
    const reader = new RowsDocumentReader();
    reader.read(bytes(base));
    expect(reader.read(bytes(next))).toBeNull();
  });
});
