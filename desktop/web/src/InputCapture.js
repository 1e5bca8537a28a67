// Turns the viewer's mouse and keyboard over the video element into control messages for the host.

const BUTTON_NAMES = ['left', 'middle', 'right'];

// The control name of a pointer button number: 0 left, 1 middle, 2 right, anything else none.
export function mouseButtonName(button) {
  return Number.isInteger(button) && button >= 0 && button < BUTTON_NAMES.length ? BUTTON_NAMES[button] : null;
}

// Whole wheel steps for one wheel delta, in whatever unit the event gives it: hundredths rounded half up,
// and at least one step in the delta's direction for any movement.
export function wheelSteps(delta) {
  if (!Number.isFinite(delta) || delta === 0) return 0;
  const steps = Math.floor(delta / 100 + 0.5);
  return steps === 0 ? Math.sign(delta) : steps;
}

// Maps a pointer position on the page to fractions of the picture, which the video element fits into its
// box and centres (letterboxed). None when the size is not known yet or the pointer is on a bar.
export function normalize(videoWidth, videoHeight, box, pointerX, pointerY) {
  if (!videoWidth || !videoHeight || !box.width || !box.height) return null;
  // The fitted side takes the box's size exactly, so a pointer on the picture's edge maps to 0 or 1.
  const byWidth = box.width * videoHeight <= box.height * videoWidth;
  const shownWidth = byWidth ? box.width : (videoWidth * box.height) / videoHeight;
  const shownHeight = byWidth ? (videoHeight * box.width) / videoWidth : box.height;
  const barX = (box.width - shownWidth) / 2;
  const barY = (box.height - shownHeight) / 2;
  const x = (pointerX - box.left - barX) / shownWidth;
  const y = (pointerY - box.top - barY) / shownHeight;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { x, y };
}

// The "key" message for a key event, or none for an automatic repeat of a held key: the host sees one
// press per physical press.
export function keyMessage(event, pressed) {
  if (pressed && event.repeat) return null;
  return { type: 'key', code: typeof event.code === 'string' ? event.code : '', pressed };
}

// What the lock logic does for the current session state: nothing outside "live"; with the lock on and
// input off, turn the lock off (which then sends the unblock); otherwise send the lock's state.
export function lockAction(phase, sendInput, lockRemote) {
  if (phase !== 'live') return { turnOff: false, send: null };
  if (lockRemote && !sendInput) return { turnOff: true, send: null };
  return { turnOff: false, send: { type: 'block_local_input', blocked: lockRemote } };
}

export class InputCapture {
  constructor(video, send) {
    this.video = video;
    this.send = send;
    this.attached = false;
    this.listeners = [];
  }

  attach() {
    if (this.attached) return;
    this.attached = true;
    const video = this.video;
    video.tabIndex = 0;
    video.style.cursor = 'none';
    this.on(video, 'pointermove', (e) => {
      const point = this.normalize(e);
      if (point) this.send({ type: 'mouse_move', x: point.x, y: point.y });
    });
    this.on(video, 'pointerdown', (e) => {
      // Focus for the keys, without scrolling the video into view: the page must not move under the pointer.
      video.focus({ preventScroll: true });
      const button = mouseButtonName(e.button);
      if (button === null) return;
      e.preventDefault();
      this.send({ type: 'mouse_button', button, pressed: true });
    });
    this.on(video, 'pointerup', (e) => {
      const button = mouseButtonName(e.button);
      if (button === null) return;
      e.preventDefault();
      this.send({ type: 'mouse_button', button, pressed: false });
    });
    this.on(video, 'contextmenu', (e) => e.preventDefault());
    this.on(video, 'wheel', (e) => {
      e.preventDefault();
      const dx = wheelSteps(e.deltaX);
      const dy = wheelSteps(e.deltaY);
      if (dx !== 0 || dy !== 0) this.send({ type: 'mouse_wheel', dx, dy });
    });
    this.on(video, 'keydown', (e) => this.onKey(e, true));
    this.on(video, 'keyup', (e) => this.onKey(e, false));
  }

  detach() {
    for (const [target, type, handler] of this.listeners) target.removeEventListener(type, handler);
    this.listeners = [];
    this.video.style.cursor = '';
    this.attached = false;
  }

  onKey(event, pressed) {
    event.preventDefault();
    const message = keyMessage(event, pressed);
    if (message) this.send(message);
  }

  on(target, type, handler) {
    // Wheel listeners must not be passive, or the page would scroll anyway.
    target.addEventListener(type, handler, { passive: false });
    this.listeners.push([target, type, handler]);
  }

  normalize(event) {
    const box = this.video.getBoundingClientRect();
    return normalize(this.video.videoWidth, this.video.videoHeight, box, event.clientX, event.clientY);
  }
}
