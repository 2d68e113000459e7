import jsQR from 'jsqr';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NetworkState } from '../src/api/types';
import {
  countdownText,
  isLanBrowser,
  networkState,
  networkSummary,
  pairingLink,
  refreshNetwork,
  sendNetworkAction,
} from '../src/state/network';
import { qrModules, qrPath } from '../src/state/qr';

// Paints the modules as a grey-scale RGBA image, `scale` pixels a module,
// with the quiet zone, for a real decoder to read back.
function paint(modules: boolean[][], scale = 4, quiet = 4) {
  const side = (modules.length + quiet * 2) * scale;
  const data = new Uint8ClampedArray(side * side * 4).fill(255);
  modules.forEach((cells, row) =>
    cells.forEach((dark, col) => {
      if (!dark) return;
      for (let y = 0; y < scale; y += 1) {
        for (let x = 0; x < scale; x += 1) {
          const at = (((row + quiet) * scale + y) * side + (col + quiet) * scale + x) * 4;
          data[at] = data[at + 1] = data[at + 2] = 0;
        }
      }
    }),
  );
  return { data, side };
}

describe('pairing links', () => {
  it('points at the pairing page with the code in the fragment', () => {
    expect(pairingLink('http://192.168.1.20:8765/', '0a1b2c3d4e5f')).toBe(
      'http://192.168.1.20:8765/pair#code=0a1b2c3d4e5f',
    );
  });

  it('reads back from its QR code', () => {
    for (const link of [
      'http://10.0.0.2:8765/pair#code=0a1b2c3d4e5f',
      'http://172.31.255.254:65535/pair#code=ffffffffffff',
    ]) {
      const { data, side } = paint(qrModules(link));
      expect(jsQR(data, side, side)?.data).toBe(link);
    }
  });

  it('draws one square per dark module', () => {
    expect(
      qrPath(
        [
          [true, false],
          [false, true],
        ],
        4,
      ),
    ).toBe('M4 4h1v1h-1zM5 5h1v1h-1z');
  });
});

describe('network texts', () => {
  it('tells the computer from a LAN device by the address it was opened at', () => {
    for (const local of ['localhost', '127.0.0.1', '[::1]', 'LOCALHOST']) expect(isLanBrowser(local)).toBe(false);
    for (const lan of ['192.168.1.20', '10.0.0.2', '127.0.0.2', 'torvi.local']) expect(isLanBrowser(lan)).toBe(true);
  });

  it('counts down in minutes and seconds and says where sharing stands', () => {
    expect(countdownText(300)).toBe('5:00');
    expect(countdownText(61.9)).toBe('1:01');
    expect(countdownText(-3)).toBe('0:00');
    const state = { code: null, enabled: true, port: 8765, remaining: null, savedPort: null, urls: [] };
    expect(networkSummary(state)).toBe('局域网已开启 · 8765');
    expect(networkSummary({ ...state, enabled: false })).toBe('仅本机 · 8765');
  });
});

describe('the network dialog’s poll beside its actions', () => {
  afterEach(() => vi.unstubAllGlobals());

  const sharing = (code: string): NetworkState => ({
    code,
    enabled: true,
    port: 8765,
    remaining: 300,
    savedPort: null,
    urls: ['http://192.168.1.20:8765/'],
  });
  const reply = (state: NetworkState) => new Response(JSON.stringify(state), { status: 200 });

  it('never puts back the old pairing code with a poll that left before 生成新配对码', async () => {
    let answerPoll: (response: Response) => void = () => {};
    vi.stubGlobal('fetch', (_path: string, init: RequestInit) =>
      init.method === 'POST'
        ? Promise.resolve(reply(sharing('b2b2b2b2b2b2')))
        : new Promise<Response>((answer) => (answerPoll = answer)),
    );
    networkState.value = sharing('a1a1a1a1a1a1');
    const poll = refreshNetwork();
    expect(await sendNetworkAction({ action: 'invite' })).toBeNull();
    answerPoll(reply(sharing('a1a1a1a1a1a1')));
    expect(await poll).toBeUndefined();
    expect(networkState.value?.code).toBe('b2b2b2b2b2b2');

    // A poll that leaves after the answer is the newer word again.
    const next = refreshNetwork();
    answerPoll(reply(sharing('c3c3c3c3c3c3')));
    expect(await next).toBeNull();
    expect(networkState.value?.code).toBe('c3c3c3c3c3c3');
  });
});
