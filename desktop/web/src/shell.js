// The page's only door to the desktop shell. Everything else imports these four operations; tests build
// the page with a double of this module in its place.

const bridge = () => {
  const b = globalThis.__nimbrolan;
  if (!b) throw new Error('the desktop shell is not available');
  return b;
};

// Calls a command with named arguments. Resolves with its JSON result, rejects with its error text.
export function invoke(command, args = {}) {
  try {
    return bridge().invoke(command, args);
  } catch (e) {
    return Promise.reject(String(e.message ?? e));
  }
}

// Subscribes to an event; the handler gets its JSON payload. Resolves with a function that ends the
// subscription.
export function listen(event, handler) {
  try {
    return Promise.resolve(bridge().listen(event, handler));
  } catch (e) {
    return Promise.reject(String(e.message ?? e));
  }
}

// The current window's inner position in physical pixels, {x, y}.
export function innerPosition() {
  return invoke('window_inner_position');
}

// Physical pixels per logical point of the current window.
export function scaleFactor() {
  return invoke('window_scale_factor');
}
