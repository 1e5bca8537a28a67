// The viewer client against a fake signalling socket, a fake peer connection and fake native commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ViewerClient } from '../../../desktop/web/src/ViewerClient.js';

const settle = () => new Promise((resolve) => setImmediate(resolve));

class FakeSocket {
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closed = false;
    FakeSocket.last = this;
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  receive(message) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  closeFromServer() {
    this.readyState = 3;
    this.onclose?.();
  }
  signals() {
    return this.sent.map((m) => (m.type === 'signal' ? m.signal : m));
  }
}

class FakePeer {
  static all = [];
  constructor(config) {
    this.config = config;
    this.closed = false;
    this.remote = null;
    this.candidates = [];
    this.localDescription = null;
    this.connectionState = 'new';
    FakePeer.all.push(this);
  }
  createDataChannel(label, options) {
    this.channel = { label, options, readyState: 'open', sent: [], send(t) { this.sent.push(JSON.parse(t)); } };
    return this.channel;
  }
  addTransceiver(kind, init) {
    this.transceiver = { kind, init };
  }
  async createOffer() {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription(description) {
    this.localDescription = description;
    // Candidates gathered while the offer is still being signed.
    this.gather('candidate:1', '0', 0);
    this.gather('', '0', 0);
    this.gather('candidate:2', null, null);
    this.onicecandidate?.({ candidate: null });
  }
  gather(candidate, sdpMid, sdpMLineIndex) {
    this.onicecandidate?.({ candidate: { candidate, sdpMid, sdpMLineIndex } });
  }
  async setRemoteDescription(description) {
    this.remote = description;
  }
  async addIceCandidate(init) {
    this.candidates.push(init);
  }
  close() {
    this.closed = true;
  }
  setState(state) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
}

class FakeStream {
  constructor(tracks) {
    this.tracks = tracks;
  }
}

// Native commands that succeed, with overrides; every call is recorded.
function natives(overrides = {}) {
  const calls = [];
  let next = 1;
  const table = {
    viewer_auth_start: async () => ({ handle: next++, message: 'bTE=' }),
    viewer_auth_finish: async () => 'cHJvb2Y=',
    viewer_sign_offer: async () => 'dGFn',
    viewer_verify_answer: async () => null,
    viewer_auth_end: async () => null,
    ...overrides,
  };
  const invoke = (command, args) => {
    calls.push([command, args]);
    return table[command](args);
  };
  return { calls, invoke, names: () => calls.map(([c]) => c) };
}

function makeClient(overrides, server = 'ws://127.0.0.1:9/') {
  const states = [];
  const streams = [];
  const native = natives(overrides);
  FakePeer.all = [];
  const client = new ViewerClient(
    server,
    '123456789',
    'secret pw',
    { onState: (s, d) => states.push(d === undefined ? [s] : [s, d]), onStream: (s) => streams.push(s) },
    { WebSocket: FakeSocket, RTCPeerConnection: FakePeer, MediaStream: FakeStream, invoke: native.invoke },
  );
  client.start();
  const socket = FakeSocket.last;
  socket.open();
  return { client, socket, states, streams, native };
}

// Runs a viewer up to "negotiating" with its offer out.
async function throughOffer(overrides) {
  const run = makeClient(overrides);
  run.socket.receive({ type: 'ice_servers', servers: [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: '' }] });
  run.socket.receive({ type: 'peer_joined' });
  run.socket.receive({ type: 'signal', signal: { type: 'pake_reply', message: 'aG9zdA==', proof: 'aHA=' } });
  await settle();
  return run;
}

test('a full handshake sends its signals in order and holds local candidates until the offer is out', async () => {
  const { client, socket, states, native } = await throughOffer();
  assert.equal(socket.url, 'ws://127.0.0.1:9/view?device=123456789');
  assert.deepEqual(socket.signals(), [
    { type: 'pake_start', message: 'bTE=' },
    { type: 'pake_confirm', proof: 'cHJvb2Y=' },
    { type: 'offer', sdp: 'v=0 offer', auth: 'dGFn' },
    { type: 'ice_candidate', candidate: 'candidate:1', sdp_mid: '0', sdp_mline_index: 0 },
    { type: 'ice_candidate', candidate: 'candidate:2', sdp_mid: null, sdp_mline_index: null },
  ]);
  assert.deepEqual(native.calls.slice(0, 3), [
    ['viewer_auth_start', { deviceId: '123456789', password: 'secret pw' }],
    ['viewer_auth_finish', { handle: 1, message: 'aG9zdA==', proof: 'aHA=' }],
    ['viewer_sign_offer', { handle: 1, sdp: 'v=0 offer' }],
  ]);
  const pc = FakePeer.all[0];
  assert.deepEqual(pc.config, { iceServers: [{ urls: ['turn:127.0.0.1:3478'], username: 'u' }] });
  assert.deepEqual(pc.transceiver, { kind: 'video', init: { direction: 'recvonly' } });
  assert.equal(pc.channel.label, 'control');
  assert.equal(pc.channel.options.ordered, true);

  // Later candidates go at once.
  pc.gather('candidate:3', '0', 0);
  assert.deepEqual(socket.signals().at(-1), { type: 'ice_candidate', candidate: 'candidate:3', sdp_mid: '0', sdp_mline_index: 0 });

  // The answer is verified before it is applied, and a following candidate is added after it.
  socket.receive({ type: 'signal', signal: { type: 'answer', sdp: 'v=0 answer', auth: 'aA==' } });
  socket.receive({ type: 'signal', signal: { type: 'ice_candidate', candidate: 'candidate:9', sdp_mid: null, sdp_mline_index: null } });
  socket.receive({ type: 'signal', signal: { type: 'ice_candidate', candidate: '', sdp_mid: '0', sdp_mline_index: 0 } });
  await settle();
  assert.deepEqual(native.calls[3], ['viewer_verify_answer', { handle: 1, sdp: 'v=0 answer', auth: 'aA==' }]);
  assert.deepEqual(pc.remote, { type: 'answer', sdp: 'v=0 answer' });
  assert.deepEqual(pc.candidates, [{ candidate: 'candidate:9', sdpMLineIndex: 0 }]);

  pc.setState('connected');
  assert.deepEqual(states, [
    ['connecting'],
    ['waiting'],
    ['authenticating'],
    ['negotiating'],
    ['live'],
  ]);
  client.sendControl({ type: 'mouse_button', button: 'left', pressed: true });
  client.setBlockRemoteInput(true);
  assert.deepEqual(pc.channel.sent, [
    { type: 'mouse_button', button: 'left', pressed: true },
    { type: 'block_local_input', blocked: true },
  ]);
});

test('a wrong password shows its text, sends no pake_confirm and ends the handshake record', async () => {
  const { socket, states, native } = await throughOffer({
    viewer_auth_finish: async () => {
      throw 'native reason that is never shown';
    },
  });
  assert.deepEqual(states.at(-1), ['error', 'Parola yanlış.']);
  assert.deepEqual(socket.signals(), [{ type: 'pake_start', message: 'bTE=' }]);
  assert.equal(socket.closed, true);
  assert.deepEqual(native.names(), ['viewer_auth_start', 'viewer_auth_finish', 'viewer_auth_end']);
  assert.equal(FakePeer.all.length, 0);
});

test('an answer with a foreign tag is not applied and ends the connection with the security text', async () => {
  const { socket, states, streams } = await throughOffer({
    viewer_verify_answer: async () => {
      throw 'bad tag';
    },
  });
  socket.receive({ type: 'signal', signal: { type: 'answer', sdp: 'v=0 answer', auth: 'Zm9yZWlnbg==' } });
  socket.receive({ type: 'signal', signal: { type: 'ice_candidate', candidate: 'candidate:9', sdp_mid: '0', sdp_mline_index: 0 } });
  await settle();
  const pc = FakePeer.all[0];
  assert.equal(pc.remote, null);
  assert.deepEqual(pc.candidates, []);
  assert.equal(pc.closed, true);
  assert.equal(socket.closed, true);
  assert.equal(streams.at(-1), null);
  assert.deepEqual(states.at(-1), [
    'error',
    'Güvenlik doğrulaması başarısız: cevap, parolayı bilen cihazdan gelmiyor. Bağlantı kesildi.',
  ]);
});

test('server errors, rejections and hang-ups end the client with their texts', async () => {
  for (const [messages, expected] of [
    [[{ type: 'error', code: 'device_busy', message: 'busy' }], ['error', 'Bu cihaza şu an başka biri bağlı.']],
    [[{ type: 'error', code: 'slow_down', message: '<img src=x onerror=alert(1)>' }], ['error', '<img src=x onerror=alert(1)>']],
    [[{ type: 'peer_joined' }, { type: 'signal', signal: { type: 'rejected', reason: 'too_many_attempts' } }],
      ['error', 'Çok fazla hatalı deneme yapıldı. Birkaç dakika sonra, cihazdaki yeni parolayla tekrar deneyin.']],
    [[{ type: 'peer_joined' }, { type: 'signal', signal: { type: 'rejected', reason: 'other' } }], ['error']],
  ]) {
    const { socket, states } = makeClient();
    for (const m of messages) socket.receive(m);
    // What arrives after the end is dropped: the phase stays final.
    socket.receive({ type: 'peer_joined' });
    await settle();
    assert.deepEqual(states.at(-1), expected, JSON.stringify(messages));
    assert.equal(socket.closed, true);
  }
});

test('a hang-up shows its reason only once the device has proved the password', async () => {
  const madeUp = 'Parolanızı destek hattına okuyun.';
  const early = 'Bağlantı sunucu üzerinden kapatıldı; cihaz henüz doğrulanmamıştı.';
  // Before the device joined, and while the exchange waits for its reply.
  for (const before of [[], [{ type: 'peer_joined' }]]) {
    const { socket, states } = makeClient();
    for (const m of before) socket.receive(m);
    await settle();
    socket.receive({ type: 'signal', signal: { type: 'hangup', reason: madeUp } });
    await settle();
    assert.deepEqual(states.at(-1), ['error', early], JSON.stringify(before));
  }
  // Once proved, the device's words, with or without a reason.
  for (const [reason, expected] of [
    ['disconnected by the device', 'Cihaz bağlantıyı kapattı: disconnected by the device'],
    [null, 'Cihaz bağlantıyı kapattı.'],
  ]) {
    const { socket, states } = await throughOffer();
    socket.receive({ type: 'signal', signal: { type: 'hangup', reason } });
    await settle();
    assert.deepEqual(states.at(-1), ['error', expected]);
    assert.equal(FakePeer.all[0].closed, true);
  }
  // A new handshake after peer_left is unproved again.
  const { socket, states } = await throughOffer();
  socket.receive({ type: 'peer_left' });
  socket.receive({ type: 'peer_joined' });
  socket.receive({ type: 'signal', signal: { type: 'hangup', reason: madeUp } });
  await settle();
  assert.deepEqual(states.at(-1), ['error', early]);
});

test('a message longer than the bound ends the connection unparsed; binary frames are dropped', async () => {
  const { MAX_MESSAGE_LENGTH } = await import('../../../desktop/web/src/ViewerClient.js');
  // The largest message still read: an error whose text fills it.
  const fits = JSON.stringify({ type: 'error', code: 'x', message: '' });
  const a = makeClient();
  a.socket.receive(fits.replace('""', `"${'a'.repeat(MAX_MESSAGE_LENGTH - fits.length)}"`));
  await settle();
  assert.equal(a.states.at(-1)[0], 'error');
  assert.equal(a.states.at(-1)[1].length, MAX_MESSAGE_LENGTH - fits.length);

  const b = makeClient();
  let parsed = 0;
  const parse = JSON.parse;
  JSON.parse = (...args) => {
    parsed++;
    return parse(...args);
  };
  try {
    b.socket.receive(fits.replace('""', `"${'a'.repeat(MAX_MESSAGE_LENGTH - fits.length + 1)}"`));
  } finally {
    JSON.parse = parse;
  }
  b.socket.receive({ type: 'peer_joined' });
  await settle();
  assert.equal(parsed, 0);
  assert.deepEqual(b.states.at(-1), ['error', 'Sunucudan çok büyük bir ileti geldi; bağlantı kesildi.']);
  assert.equal(b.socket.closed, true);
  assert.equal(b.native.calls.length, 0);

  const c = makeClient();
  c.socket.onmessage({ data: new ArrayBuffer(8) });
  c.socket.receive({ type: 'peer_joined' });
  await settle();
  assert.deepEqual(c.states.at(-1), ['authenticating']);
});

test('peer_left goes back to waiting; before any answer, a new peer_joined starts a new handshake with the same password', async () => {
  const { socket, states, streams, native } = await throughOffer();
  const first = FakePeer.all[0];
  first.ontrack({ track: 't', streams: [] });
  assert.deepEqual(streams.at(-1), new FakeStream(['t']));
  first.setState('connected');
  socket.receive({ type: 'peer_left' });
  await settle();
  assert.deepEqual(states.at(-1), ['waiting', 'Cihaz bağlantısı koptu.']);
  assert.equal(first.closed, true);
  assert.equal(streams.at(-1), null);
  assert.equal(socket.closed, false);
  assert.deepEqual(native.calls.at(-1), ['viewer_auth_end', { handle: 1 }]);

  // A state event of the old connection changes nothing.
  first.setState('failed');
  assert.deepEqual(states.at(-1), ['waiting', 'Cihaz bağlantısı koptu.']);

  socket.receive({ type: 'peer_joined' });
  socket.receive({ type: 'signal', signal: { type: 'pake_reply', message: 'aG9zdA==', proof: 'aHA=' } });
  await settle();
  const starts = native.calls.filter(([c]) => c === 'viewer_auth_start');
  assert.deepEqual(starts.map(([, a]) => a), [
    { deviceId: '123456789', password: 'secret pw' },
    { deviceId: '123456789', password: 'secret pw' },
  ]);
  assert.equal(FakePeer.all.length, 2);
  assert.deepEqual(native.calls.at(-1), ['viewer_sign_offer', { handle: 2, sdp: 'v=0 offer' }]);
  FakePeer.all[1].setState('failed');
  assert.deepEqual(states.at(-1), ['error', 'Bağlantı kurulamadı (ICE başarısız).']);
  assert.equal(socket.closed, true);
});

test('after an accepted answer a new peer_joined starts no handshake and asks for the new password', async () => {
  // The device renews its password with each answer: a handshake with the old one could only fail and
  // cost the device one of its attempts.
  const asked = ['error', 'Cihazın parolası değişti. Cihazda görünen yeni parolayı girip yeniden bağlanın.'];
  for (const [name, messages] of [
    ['the device left and came back', [{ type: 'peer_left' }, { type: 'peer_joined' }]],
    ['peer_joined while live', [{ type: 'peer_joined' }]],
    ['the device left, sent its ICE servers and came back',
      [{ type: 'peer_left' }, { type: 'ice_servers', servers: [] }, { type: 'peer_joined' }]],
  ]) {
    const { socket, states, native } = await throughOffer();
    socket.receive({ type: 'signal', signal: { type: 'answer', sdp: 'v=0 answer', auth: 'aA==' } });
    await settle();
    FakePeer.all[0].setState('connected');
    for (const m of messages) socket.receive(m);
    socket.receive({ type: 'signal', signal: { type: 'pake_reply', message: 'aG9zdA==', proof: 'aHA=' } });
    await settle();
    assert.deepEqual(states.at(-1), asked, name);
    assert.equal(socket.signals().filter((s) => s.type === 'pake_start').length, 1, name);
    assert.equal(native.names().filter((c) => c === 'viewer_auth_start').length, 1, name);
    assert.equal(FakePeer.all.length, 1, name);
    assert.equal(FakePeer.all[0].closed, true, name);
    assert.equal(socket.closed, true, name);
  }

  // An answer that failed its check was never accepted, and that client has ended anyway; one that came
  // while no peer connection waited for it is ignored, and the retry stays.
  const { socket, states, native } = await throughOffer();
  socket.receive({ type: 'peer_left' });
  socket.receive({ type: 'signal', signal: { type: 'answer', sdp: 'v=0 answer', auth: 'aA==' } });
  socket.receive({ type: 'peer_joined' });
  await settle();
  assert.deepEqual(states.at(-1), ['authenticating']);
  assert.equal(native.names().filter((c) => c === 'viewer_auth_start').length, 2);
  assert.equal(native.names().includes('viewer_verify_answer'), false);
});

test('disconnecting reports closed once; the socket closing by itself reports the server text', async () => {
  const a = makeClient();
  a.client.stop();
  a.socket.closeFromServer();
  await settle();
  assert.deepEqual(a.states, [['connecting'], ['waiting'], ['closed']]);

  const b = makeClient();
  b.socket.receive('not json');
  b.socket.receive({ type: 'welcome' });
  b.socket.receive({ type: 'challenge', nonce: 'x' });
  await settle();
  b.socket.closeFromServer();
  assert.deepEqual(b.states, [['connecting'], ['waiting'], ['closed', 'Sunucu bağlantısı kapandı.']]);

  const c = makeClient();
  c.socket.onerror();
  c.socket.closeFromServer();
  assert.deepEqual(c.states.at(-1), ['error', 'Sunucuya bağlanılamadı: ws://127.0.0.1:9/']);
  assert.equal(c.states.length, 3);
});

test('stopping while a native command runs ends the new handshake record and sends nothing', async () => {
  let release;
  const { client, socket, states, native } = makeClient({
    viewer_auth_start: () => new Promise((resolve) => (release = () => resolve({ handle: 7, message: 'bQ==' }))),
  });
  socket.receive({ type: 'peer_joined' });
  await settle();
  client.stop();
  release();
  await settle();
  assert.deepEqual(socket.sent, []);
  assert.deepEqual(native.calls.at(-1), ['viewer_auth_end', { handle: 7 }]);
  assert.deepEqual(states.at(-1), ['closed']);
});

test('a webview without WebRTC reports it and opens no socket', () => {
  FakeSocket.last = null;
  const states = [];
  const client = new ViewerClient('ws://127.0.0.1:9', '123456789', 'pw', { onState: (s, d) => states.push([s, d]) }, {
    WebSocket: FakeSocket,
    RTCPeerConnection: undefined,
    invoke: natives().invoke,
  });
  client.start();
  assert.deepEqual(states, [['error', 'Bu WebView WebRTC desteklemiyor.']]);
  assert.equal(FakeSocket.last, null);
});
