// The modules of a QR code for a short text, in byte mode with medium error
// correction, and the SVG path that draws its dark modules.
import qrcode from 'qrcode-generator';

/** Rows of modules, true for dark. */
export function qrModules(text: string): boolean[][] {
  const code = qrcode(0, 'M');
  code.addData(text, 'Byte');
  code.make();
  const count = code.getModuleCount();
  return Array.from({ length: count }, (_, row) => Array.from({ length: count }, (_, col) => code.isDark(row, col)));
}

/** One unit square per dark module, shifted by the quiet zone. */
export function qrPath(modules: boolean[][], quiet: number): string {
  let path = '';
  modules.forEach((cells, row) =>
    cells.forEach((dark, col) => {
      if (dark) path += `M${col + quiet} ${row + quiet}h1v1h-1z`;
    }),
  );
  return path;
}
