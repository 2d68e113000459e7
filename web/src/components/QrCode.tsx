// A QR code of a short text (a pairing link) drawn as one SVG path, so a
// phone's camera can open the link.
import { qrModules, qrPath } from '../state/qr';

const QUIET_ZONE = 4;

export function QrCode({ text, size = 168 }: { text: string; size?: number }) {
  const modules = qrModules(text);
  const extent = modules.length + QUIET_ZONE * 2;
  return (
    <svg
      class="qr-code"
      role="img"
      aria-label={text}
      width={size}
      height={size}
      viewBox={`0 0 ${extent} ${extent}`}
      shape-rendering="crispEdges"
    >
      <rect width={extent} height={extent} fill="#fff" />
      <path d={qrPath(modules, QUIET_ZONE)} fill="#000" />
    </svg>
  );
}
