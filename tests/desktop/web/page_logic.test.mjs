// The page's pure pieces: device IDs, the autostart settings and the host status line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { digitsOnly, formatDeviceId, isValidDeviceId } from '../../../desktop/web/src/deviceId.js';
import { DEFAULT_SERVER, configFromAutostart } from '../../../desktop/web/src/config.js';
import { PASSWORD_MASK, hostStatusLine, shownPassword, viewerWatchingAfter } from '../../../desktop/web/src/hostStatus.js';

test('digitsOnly keeps ASCII digits only', () => {
  for (const [input, expected] of [
    ['123 456 789', '123456789'],
    ['12-34a5', '12345'],
    ['', ''],
    ['abc', ''],
    ['١٢٣٤', ''], // Arabic-Indic digits are not ASCII digits
    ['１２３', ''], // nor are full-width ones
    ['0\n1\t2', '012'],
  ]) {
    assert.equal(digitsOnly(input), expected, JSON.stringify(input));
  }
});

test('isValidDeviceId wants nine ASCII digits, the first not 0', () => {
  for (const [input, expected] of [
    ['123456789', true],
    ['912345670', true],
    ['012345678', false],
    ['12345678', false],
    ['1234567890', false],
    ['123 456 789', false],
    ['12345678a', false],
    ['１２３４５６７８９', false],
    ['123456789\n', false],
    ['', false],
  ]) {
    assert.equal(isValidDeviceId(input), expected, JSON.stringify(input));
  }
});

test('formatDeviceId groups digits by three and leaves anything else alone', () => {
  for (const [input, expected] of [
    ['123456789', '123 456 789'],
    ['1234', '123 4'],
    ['123', '123'],
    ['123456', '123 456'],
    ['', ''],
    ['abc123def', 'abc123def'],
    ['12345678901', '123 456 789 01'],
    ['123 456', '123 456'],
  ]) {
    assert.equal(formatDeviceId(input), expected, JSON.stringify(input));
  }
});

test('the autostart answer gives the tab, the autostart mode and the defaults', () => {
  const none = { tab: 'host', autostart: null, server: DEFAULT_SERVER, device: '', password: '' };
  assert.deepEqual(configFromAutostart(null), none);
  assert.deepEqual(configFromAutostart(undefined), none);
  for (const mode of ['host', 'view', 'selfview']) {
    assert.deepEqual(configFromAutostart({ mode, server: 'ws://127.0.0.1:9', device: '123456789', password: 'abc' }), {
      tab: mode,
      autostart: mode,
      server: 'ws://127.0.0.1:9',
      device: '123456789',
      password: 'abc',
    });
  }
  // A mode outside the tabs starts nothing, but its values are taken.
  assert.deepEqual(configFromAutostart({ mode: 'HOST', server: 'ws://x', device: '1', password: 'p' }), {
    tab: 'host',
    autostart: null,
    server: 'ws://x',
    device: '1',
    password: 'p',
  });
  // An empty server is a server as typed, not a missing one.
  assert.equal(configFromAutostart({ mode: '', server: '', device: '', password: '' }).server, '');
  assert.equal(configFromAutostart({ mode: 'host' }).server, DEFAULT_SERVER);
});

test('the status line', () => {
  for (const [starting, status, expected] of [
    [false, null, 'Sunucu adresini girip paylaşımı başlatın.'],
    [true, null, 'Sunucuya bağlanıyor…'],
    [true, { state: 'error', detail: 'x' }, 'Sunucuya bağlanıyor…'],
    // "online" never shows its detail (the device ID is shown below).
    [false, { state: 'online', detail: '123456789' }, "Paylaşıma hazır. Bağlanacak kişiye aşağıdaki ID'yi ve parolayı verin."],
    [false, { state: 'session_failed', detail: 'ice failed' }, 'İzleyiciye bağlanılamadı. ice failed'],
    [false, { state: 'stopped', detail: null }, 'Paylaşım durduruldu.'],
    [false, { state: 'error', detail: '' }, 'Hata.'],
    [false, { state: 'error', detail: 'connecting: refused' }, 'Hata. connecting: refused'],
    [false, { state: 'something_new', detail: 'only this' }, 'only this'],
    [false, { state: 'something_new', detail: null }, ''],
    // Only the table's own entries: inherited names find nothing.
    [false, { state: 'constructor', detail: 'only this' }, 'only this'],
    [false, { state: '__proto__', detail: null }, ''],
    [false, { state: 'toString', detail: null }, ''],
    [false, { state: 'hasOwnProperty', detail: 'x' }, 'x'],
    // The native side's error chains quote the server: cut like the viewer's outside text.
    [false, { state: 'error', detail: `registration refused: ${'ı'.repeat(900_000)}` }, `Hata. registration refused: ${'ı'.repeat(178)}…`],
    [false, { state: 'something_new', detail: 'y'.repeat(201) }, `${'y'.repeat(200)}…`],
  ]) {
    assert.equal(hostStatusLine(starting, status), expected, JSON.stringify([starting, status]));
  }
});

test('a viewer is watching from "answered" until an event that ends the session', () => {
  const watching = (states) => states.reduce((w, state) => viewerWatchingAfter(state, w), false);
  for (const [states, expected] of [
    [['online', 'viewer_joined', 'viewer_authenticated', 'answered'], true],
    [['answered', 'password'], true],
    // A second peer_joined from the server does not take the stream from the viewer who has it.
    [['answered', 'viewer_joined'], true],
    [['answered', 'something_new'], true],
    // The viewer left or was sent away, hosting ended or started afresh.
    [['answered', 'waiting'], false],
    [['answered', 'stopped'], false],
    [['answered', 'error'], false],
    [['answered', 'online'], false],
    // The host ends the session before it answers a new offer or takes a new handshake.
    [['answered', 'session_failed'], false],
    [['answered', 'viewer_joined', 'viewer_authenticated'], false],
    [['answered', 'auth_failed'], false],
    [['answered', 'locked_out'], false],
    [['answered', 'waiting', 'viewer_joined', 'viewer_authenticated', 'answered'], true],
    [['online', 'password', 'viewer_joined'], false],
  ]) {
    assert.equal(watching(states), expected, states.join(' '));
  }
});

test('the password row shows a fixed mask while a viewer watches', () => {
  for (const [password, watching, expected] of [
    ['AB12CD34', false, 'AB12CD34'],
    [null, false, '…'],
    ['AB12CD34', true, PASSWORD_MASK],
    ['A', true, PASSWORD_MASK],
    ['A'.repeat(40), true, PASSWORD_MASK],
    [null, true, PASSWORD_MASK],
  ]) {
    assert.equal(shownPassword(password, watching), expected, JSON.stringify([password, watching]));
  }
  assert.match(PASSWORD_MASK, /^•+$/);
});
