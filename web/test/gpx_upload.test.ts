import { describe, expect, it } from 'vitest';
import {
  checkGpxFileSize,
  checkGpxImportBody,
  GPX_BODY_TOO_LARGE,
  GPX_FILE_TOO_LARGE,
  gpxImportBody,
  MAX_IMPORT_BODY_BYTES,
  utf8ByteLength,
} from '../src/map/gpx_upload';

describe('checkGpxFileSize', () => {
  it.each([
    [7_000_000, null],
    [7_500_000, null],
    [7_500_001, GPX_FILE_TOO_LARGE],
    [8_000_000, GPX_FILE_TOO_LARGE],
  ])('%d bytes', (size, expected) => {
    expect(checkGpxFileSize(size)).toBe(expected);
  });
});

describe('utf8ByteLength', () => {
  it.each([
    ['ASCII', 'gpx', 3],
    ['two-byte', 'é', 2],
    ['Chinese', '戒台寺', 9],
    ['surrogate pair', '😀', 4],
    ['lone high surrogate', '\ud83d', 3],
    ['lone low surrogate', '\ude00x', 4],
  ])('%s', (_name, text, bytes) => {
    expect(utf8ByteLength(text)).toBe(bytes);
    if (!/[\ud800-\udfff]/.test(text) || text === '😀') expect(new TextEncoder().encode(text).length).toBe(bytes);
  });
});

describe('import body', () => {
  it('sends the file name and the text', () => {
    expect(JSON.parse(gpxImportBody('a.gpx', '<gpx/>'))).toEqual({ filename: 'a.gpx', gpx: '<gpx/>' });
  });

  it('refuses a body one byte over the server limit and accepts one at it', () => {
    const frame = utf8ByteLength(gpxImportBody('a.gpx', ''));
    const atLimit = gpxImportBody('a.gpx', 'x'.repeat(MAX_IMPORT_BODY_BYTES - frame));
    expect(utf8ByteLength(atLimit)).toBe(MAX_IMPORT_BODY_BYTES);
    expect(checkGpxImportBody(atLimit)).toBeNull();
    expect(checkGpxImportBody(gpxImportBody('a.gpx', 'x'.repeat(MAX_IMPORT_BODY_BYTES - frame + 1)))).toBe(
      GPX_BODY_TOO_LARGE,
    );
  });

  it('counts the escapes: a file under the size limit can still make a body over it', () => {
    const lines = '<trkpt/>\r\n'.repeat(740_000); // 7.4 MB of text, 8.88 MB once escaped
    expect(checkGpxFileSize(lines.length)).toBeNull();
    expect(checkGpxImportBody(gpxImportBody('a.gpx', lines))).toBe(GPX_BODY_TOO_LARGE);
  });
});
