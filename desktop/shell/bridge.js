// The shell's side of the page's script interface, injected into the page before its own scripts run.
// It reaches the native bridge object over the web channel and offers the page two functions under
// window.__nimbrolan: invoke(command, args) and listen(event, handler).
//
// The native side numbers each document of the page (attach) and sends every answer with the number of
// the document that made the call: call IDs start at 1 in every document, so an answer meant for an
// earlier one must not settle a call of this one. The document says when it unloads (detach), which
// ends what its calls started.
if (typeof qt === 'object' && qt !== null && qt.webChannelTransport) {
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var native = null;
  var documentId = null;
  var waiting = [];

  var parse = function (text) {
    return JSON.parse(text);
  };

  new QWebChannel(qt.webChannelTransport, function (channel) {
    native = channel.objects.nimbrolan;
    native.replied.connect(function (document, id, ok, body) {
      if (document !== documentId) return;
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(body);
        return;
      }
      var value;
      try {
        value = parse(body);
      } catch (e) {
        call.reject(String(e));
        return;
      }
      call.resolve(value);
    });
    native.emitted.connect(function (event, payload) {
      var handlers = listeners.get(event);
      if (!handlers || handlers.size === 0) return;
      var value;
      try {
        value = parse(payload);
      } catch (e) {
        return;
      }
      Array.from(handlers).forEach(function (handler) {
        try {
          handler(value);
        } catch (e) {
          console.error(e);
        }
      });
    });
    native.attach(function (document) {
      documentId = document;
      // An unload handler also keeps the document out of the back-forward cache, from which it could come
      // back after its sessions have ended.
      window.addEventListener('unload', function () {
        native.detach(document);
      });
      waiting.splice(0).forEach(function (send) {
        send();
      });
    });
  });

  var invoke = function (command, args) {
    return new Promise(function (resolve, reject) {
      var json;
      try {
        json = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var send = function () {
        native.invoke(documentId, id, String(command), json);
      };
      if (documentId !== null) send();
      else waiting.push(send);
    });
  };

  var listen = function (event, handler) {
    event = String(event);
    return invoke('event_listen', { event: event }).then(function () {
      var handlers = listeners.get(event);
      if (!handlers) listeners.set(event, (handlers = new Set()));
      var entry = function (payload) {
        handler(payload);
      };
      handlers.add(entry);
      var ended = false;
      return function () {
        if (ended) return;
        ended = true;
        handlers.delete(entry);
        invoke('event_unlisten', { event: event }).catch(function () {});
      };
    });
  };

  Object.defineProperty(window, '__nimbrolan', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}
