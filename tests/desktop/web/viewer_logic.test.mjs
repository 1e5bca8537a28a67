// The viewer's pure pieces: the signalling address, the ICE server form, the status line, the input
// mapping and the lock rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageIceServers, viewerSocketAddress } from '../../../desktop/web/src/viewerWire.js';
import {
  hangupText,
  serverErrorText,
  viewerStatusLine,
} from '../../../desktop/web/src/viewerText.js';
import {
  keyMessage,
  lockAction,
  mouseButtonName,
  normalize,
  wheelSteps,
} from '../../../desktop/web/src/InputCapture.js';

test('the viewer socket address drops every trailing slash and encodes the device', () => {
  for (const [server, device, expected] of [
    ['wss://signal.example', '123456789', 'wss://signal.example/view?device=123456789'],
    ['wss://signal.example/', '123456789', 'wss://signal.example/view?device=123456789'],
    ['wss://signal.example//', '123456789', 'wss://signal.example/view?device=123456789'],
    ['ws://127.0.0.1:8080/base///', '123456789', 'ws://127.0.0.1:8080/base/view?device=123456789'],
    ['ws://127.0.0.1:8080', '1&x=2 3', 'ws://127.0.0.1:8080/view?device=1%26x%3D2%203'],
    ['ws://127.0.0.1:8080', '', 'ws://127.0.0.1:8080/view?device='],
  ]) {
    assert.equal(viewerSocketAddress(server, device), expected, JSON.stringify([server, device]));
  }
});

test('ICE servers keep the username and credential only when they are non-empty texts', () => {
  assert.deepEqual(
    pageIceServers([
      { urls: ['stun:127.0.0.1:3478'] },
      { urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' },
      { urls: ['turn:127.0.0.1:3478'], username: '', credential: 'c' },
      { urls: ['turn:127.0.0.1:3478'], username: 'u', credential: '' },
      { urls: 'turn:127.0.0.1:3478', username: null, credential: 7 },
    ]),
    [
      { urls: ['stun:127.0.0.1:3478'] },
      { urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' },
      { urls: ['turn:127.0.0.1:3478'], credential: 'c' },
      { urls: ['turn:127.0.0.1:3478'], username: 'u' },
      { urls: 'turn:127.0.0.1:3478' },
    ],
  );
  assert.deepEqual(pageIceServers(undefined), []);
  assert.deepEqual(pageIceServers([]), []);
});

test('the status line shows the phase text and a non-empty detail after a blank', () => {
  for (const [phase, detail, expected] of [
    [null, null, "Karşı cihazın ekranında görünen ID'yi ve parolayı girip Bağlan'a basın."],
    ['connecting', null, 'Sunucuya bağlanıyor…'],
    ['waiting', 'Cihaz bağlantısı koptu.', 'Sunucuya bağlandı. Cihaz bekleniyor… Cihaz bağlantısı koptu.'],
    ['negotiating', undefined, 'Parola doğrulandı, bağlantı kuruluyor…'],
    ['live', '', 'Canlı.'],
    ['closed', null, 'Bağlantı kapalı.'],
    ['error', 'Parola yanlış.', 'Hata. Parola yanlış.'],
    ['error', undefined, 'Hata.'],
    // Outside text is cut to what a status line holds, never inside a surrogate pair.
    ['error', 'x'.repeat(200), `Hata. ${'x'.repeat(200)}`],
    ['error', 'ş'.repeat(40_000_000), `Hata. ${'ş'.repeat(200)}…`],
    ['error', `${'x'.repeat(199)}😀`, `Hata. ${'x'.repeat(199)}…`],
    ['error', `${'x'.repeat(198)}😀y`, `Hata. ${'x'.repeat(198)}😀…`],
  ]) {
    assert.equal(viewerStatusLine(phase, detail), expected, JSON.stringify([phase, detail]));
  }
});

test('server errors use the table, else the server message; hang-ups carry their reason', () => {
  for (const [message, expected] of [
    [{ type: 'error', code: 'device_busy', message: 'busy' }, 'Bu cihaza şu an başka biri bağlı.'],
    [{ type: 'error', code: 'device_offline' }, 'Cihaz çevrim dışı ya da bu ID ile kayıtlı bir cihaz yok.'],
    [{ type: 'error', code: 'bad_hello', message: 'x' }, 'Sunucu isteği reddetti.'],
    [{ type: 'error', code: 'rate_limited', message: 'Too many <b>requests</b>' }, 'Too many <b>requests</b>'],
    [{ type: 'error', code: 'constructor', message: 'own only' }, 'own only'],
    [{ type: 'error', code: 'new_code' }, ''],
  ]) {
    assert.equal(serverErrorText(message), expected, JSON.stringify(message));
  }
  assert.equal(hangupText('disconnected by the device'), 'Cihaz bağlantıyı kapattı: disconnected by the device');
  assert.equal(hangupText(''), 'Cihaz bağlantıyı kapattı.');
  assert.equal(hangupText(null), 'Cihaz bağlantıyı kapattı.');
});

test('mouseButtonName maps the three main buttons only', () => {
  for (const [button, expected] of [
    [0, 'left'],
    [1, 'middle'],
    [2, 'right'],
    [3, null],
    [4, null],
    [-1, null],
    [0.5, null],
    [undefined, null],
  ]) {
    assert.equal(mouseButtonName(button), expected, String(button));
  }
});

test('wheelSteps rounds hundredths half up and never loses a movement', () => {
  for (const [delta, expected] of [
    [0, 0],
    [-0, 0],
    [30, 1],
    [-30, -1],
    [49.9, 1],
    [50, 1],
    [-50, -1],
    [100, 1],
    [150, 2],
    [-150, -1],
    [250, 3],
    [-250, -2],
    [-251, -3],
    [0.001, 1],
    [1200, 12],
    [NaN, 0],
  ]) {
    assert.equal(wheelSteps(delta), expected, String(delta));
  }
});

test('normalize maps the pointer into the letterboxed picture', () => {
  const box = { left: 100, top: 50, width: 1000, height: 625 };
  for (const [vw, vh, px, py, expected] of [
    // 1920x1080 in 1000x625: picture 1000x562.5, bars of 31.25 above and below.
    [1920, 1080, 600, 81.25, { x: 0.5, y: 0 }],
    [1920, 1080, 600, 70, null],
    [1920, 1080, 100, 643.75, { x: 0, y: 1 }],
    [1920, 1080, 1100, 643.75, { x: 1, y: 1 }],
    [1920, 1080, 1100.5, 300, null],
    [1920, 1080, 600, 644, null],
    // A portrait picture gets bars left and right: 1080x1920 is shown 351.5625 wide.
    [1080, 1920, 600, 362.5, { x: 0.5, y: 0.5 }],
    [1080, 1920, 424, 362.5, null],
    // No size yet.
    [0, 0, 600, 300, null],
    [1920, 0, 600, 300, null],
  ]) {
    assert.deepEqual(normalize(vw, vh, box, px, py), expected, JSON.stringify([vw, vh, px, py]));
  }
  assert.equal(normalize(1920, 1080, { left: 0, top: 0, width: 0, height: 625 }, 0, 0), null);
});

test('a held key sends one press and one release whatever the repeats', () => {
  const events = [
    [{ code: 'KeyA', repeat: false }, true],
    [{ code: 'KeyA', repeat: true }, true],
    [{ code: 'KeyA', repeat: true }, true],
    [{ code: 'KeyA', repeat: false }, false],
    [{ code: '', repeat: false }, true],
    [{ code: 'Tab', repeat: true }, false],
  ];
  assert.deepEqual(
    events.map(([event, pressed]) => keyMessage(event, pressed)).filter(Boolean),
    [
      { type: 'key', code: 'KeyA', pressed: true },
      { type: 'key', code: 'KeyA', pressed: false },
      { type: 'key', code: '', pressed: true },
      { type: 'key', code: 'Tab', pressed: false },
    ],
  );
});

test('the lock sends its state while live and turns itself off when input is off', () => {
  const send = (blocked) => ({ turnOff: false, send: { type: 'block_local_input', blocked } });
  for (const [phase, sendInput, lockRemote, expected] of [
    ['live', true, false, send(false)],
    ['live', true, true, send(true)],
    ['live', false, false, send(false)],
    ['live', false, true, { turnOff: true, send: null }],
    ['negotiating', true, true, { turnOff: false, send: null }],
    ['waiting', true, false, { turnOff: false, send: null }],
    ['error', false, true, { turnOff: false, send: null }],
  ]) {
    assert.deepEqual(lockAction(phase, sendInput, lockRemote), expected, JSON.stringify([phase, sendInput, lockRemote]));
  }
});
