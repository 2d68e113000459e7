// Checks on a GPX file before it is uploaded as a route, so that a file the
// server would refuse for its size never leaves the browser.

// The file size the interface accepts at all.
export const MAX_GPX_FILE_BYTES = 7_500_000;
// The server's limit on the whole import request body (8 MiB).
export const MAX_IMPORT_BODY_BYTES = 8 * 1024 * 1024;

export const GPX_FILE_TOO_LARGE = 'GPX 文件过大（最大支持 7.5 MB）。';
export const GPX_BODY_TOO_LARGE = 'GPX 文件超过 8 MB 限制。';

// First check, on the file's size alone, before it is read.
export function checkGpxFileSize(sizeBytes: number): string | null {
  return sizeBytes > MAX_GPX_FILE_BYTES ? GPX_FILE_TOO_LARGE : null;
}

// Bytes of `text` once encoded as UTF-8; a lone surrogate counts as the three
// bytes of the replacement character that the encoder writes for it.
export function utf8ByteLength(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

// The JSON body of the import request.
export function gpxImportBody(filename: string, gpx: string): string {
  return JSON.stringify({ filename, gpx });
}

// Second check, on the body to send: escaping line ends and quotes can push a
// file under the size limit over the server's body limit.
export function checkGpxImportBody(body: string): string | null {
  return utf8ByteLength(body) > MAX_IMPORT_BODY_BYTES ? GPX_BODY_TOO_LARGE : null;
}
