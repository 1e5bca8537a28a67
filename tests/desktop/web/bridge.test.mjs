// The injected bridge script (desktop/shell/bridge.js) in a context of its own per document, against a
// stand-in for the native bridge object: answers go to the document that made the call, never to a
// later document whose call has the same ID.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../../desktop/shell/bridge.js', import.meta.url), 'utf8');

// The native object as the web channel shows it to every document of the page: its signals reach all of
// them; attach numbers the documents.
function nativeObject() {
  const signal = () => {
    const handlers = [];
    return { connect: (h) => handlers.push(h), emit: (...args) => handlers.forEach((h) => h(...args)) };
  };
  let documents = 0;
  const native = {
    replied: signal(),
    emitted: signal(),
    calls: [],
    detached: [],
    attachLater: false,
    attachNow: null,
    attach(callback) {
      const document = ++documents;
      if (native.attachLater) native.attachNow = () => callback(document);
      else callback(document);
    },
    detach(document) {
      native.detached.push(document);
    },
    invoke(document, id, command, args) {
      native.calls.push({ document, id, command, args: JSON.parse(args) });
    },
  };
  return native;
}

// Runs the bridge script as a new document would; answers its window.
function openDocument(native) {
  const handlers = {};
  const window = {
    addEventListener: (type, handler) => (handlers[type] ??= []).push(handler),
    fire: (type) => (handlers[type] ?? []).forEach((h) => h()),
  };
  vm.runInNewContext(source, {
    window,
    console,
    qt: { webChannelTransport: {} },
    QWebChannel: function (transport, ready) {
      ready({ objects: { nimbrolan: native } });
    },
  });
  return window;
}

// What a call has come to so far; values copied out of the document's own realm.
const settled = (promise) =>
  Promise.race([
    promise.then((v) => ({ value: JSON.parse(JSON.stringify(v)) }), (e) => ({ error: e })),
    new Promise((r) => setTimeout(() => r('pending'), 20)),
  ]);

test('an answer to a call of an earlier document does not settle the same call ID of the next one', async () => {
  const native = nativeObject();
  const first = openDocument(native);
  const old = first.__nimbrolan.invoke('selfview_start', { offerSdp: 'v=0' });
  assert.deepEqual(native.calls[0], { document: 1, id: 1, command: 'selfview_start', args: { offerSdp: 'v=0' } });

  first.fire('unload');
  assert.deepEqual(native.detached, [1]);

  const second = openDocument(native);
  const call = second.__nimbrolan.invoke('dev_autostart');
  assert.deepEqual(native.calls[1], { document: 2, id: 1, command: 'dev_autostart', args: {} });

  // The late answer to the first document's call 1.
  native.replied.emit(1, 1, true, '"v=0 answer"');
  assert.deepEqual(await settled(old), { value: 'v=0 answer' });
  assert.equal(await settled(call), 'pending');

  native.replied.emit(2, 1, true, '{"mode":"host"}');
  assert.deepEqual(await settled(call), { value: { mode: 'host' } });
  native.replied.emit(2, 1, false, 'again');  // a second answer to a settled call changes nothing
});

test('calls made before the document is numbered go out with its number once it is', async () => {
  const native = nativeObject();
  native.attachLater = true;
  const page = openDocument(native);
  const call = page.__nimbrolan.invoke('host_stop');
  const listening = page.__nimbrolan.listen('host-status', () => {});
  assert.deepEqual(native.calls, []);
  native.attachNow();
  assert.deepEqual(
    native.calls.map((c) => [c.document, c.id, c.command]),
    [[1, 1, 'host_stop'], [1, 2, 'event_listen']],
  );
  native.replied.emit(1, 1, false, 'refused');
  assert.deepEqual(await settled(call), { error: 'refused' });
  native.replied.emit(1, 2, true, 'null');
  assert.equal(typeof (await listening), 'function');
});
