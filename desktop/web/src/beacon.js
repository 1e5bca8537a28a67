// The latency strip: 20 black-and-white cells carrying the wall-clock time in milliseconds (modulo 65,536),
// drawn in the page's toolbar and read back from the received video to measure screen-to-picture delay.
import { innerPosition, scaleFactor } from './shell.js';

export const BEACON_PREFIX = [1, 0, 1];
export const BEACON_BITS = 16;
export const BEACON_SUFFIX = [0];
export const BEACON_CELLS = 20;
export const BEACON_CELL_PX = 14;
export const BEACON_MASK = 65535;
export const BEACON_MIN_CONTRAST = 120;
export const BEACON_MAX_REF_SPREAD = 40;
export const LATENCY_MAX_MS = 3000;
export const SEARCH_DX = 24;
export const SEARCH_DY = 48;
export const SEARCH_STEP = 2;

// Shared by every sampler on the page: why the last sample was or was not taken, and where the strip was
// last found relative to its expected place.
export const BeaconProbe = { reason: 'not run' };
export const lastBeaconOffset = { dx: 0, dy: 0 };

export function beaconNow() {
  return Date.now() & BEACON_MASK;
}

// The 20 cell values of a time value: the reference prefix, bits 15 down to 0, the reference suffix.
export function beaconBits(value) {
  const bits = [];
  for (let bit = BEACON_BITS - 1; bit >= 0; bit--) bits.push((value >> bit) & 1);
  return [...BEACON_PREFIX, ...bits, ...BEACON_SUFFIX];
}

export function drawBeacon(canvas) {
  const context = canvas.getContext('2d');
  if (!context) return;
  beaconBits(beaconNow()).forEach((cell, i) => {
    context.fillStyle = cell ? '#ffffff' : '#000000';
    context.fillRect(i * BEACON_CELL_PX, 0, BEACON_CELL_PX, BEACON_CELL_PX);
  });
}

// The strip's top-left corner in logical screen points. Assumes the window is on the captured screen.
export async function locateBeacon(canvas) {
  const [position, scale] = await Promise.all([innerPosition(), scaleFactor()]);
  const box = canvas.getBoundingClientRect();
  return { x: position.x / scale + box.left, y: position.y / scale + box.top };
}

// The order offsets are tried in: the last good one, then the grid row by row from the top left.
export function* searchOffsets() {
  yield { dx: lastBeaconOffset.dx, dy: lastBeaconOffset.dy };
  for (let dy = -SEARCH_DY; dy <= SEARCH_DY; dy += SEARCH_STEP) {
    for (let dx = -SEARCH_DX; dx <= SEARCH_DX; dx += SEARCH_STEP) yield { dx, dy };
  }
}

// Copies the crop (cx, cy, cw, ch) of the video's current picture to the top left of the context. Drawing
// the element itself converts its whole picture to RGB first, which took 30-150 ms a sample for 1280x720 in
// the program's engine, all of it counted in the sample; a frame of the same picture cut down to a rectangle
// around the crop converts only that rectangle (about 4 ms). Its corners are on even pixels, so the colour
// planes are cut where the whole picture's are and the pixels come out the same.
function drawCrop(context, video, cx, cy, cw, ch) {
  if (typeof VideoFrame === 'function' && typeof HTMLVideoElement === 'function' && video instanceof HTMLVideoElement) {
    let whole = null;
    let cut = null;
    try {
      whole = new VideoFrame(video);
      const { visibleRect, displayWidth, displayHeight } = whole;
      if (visibleRect.width === displayWidth && visibleRect.height === displayHeight) {
        const left = cx & ~1;
        const top = cy & ~1;
        const right = Math.min(displayWidth, (cx + cw + 1) & ~1);
        const bottom = Math.min(displayHeight, (cy + ch + 1) & ~1);
        cut = new VideoFrame(whole, {
          visibleRect: { x: visibleRect.x + left, y: visibleRect.y + top, width: right - left, height: bottom - top },
        });
        context.drawImage(cut, cx - left, cy - top, cw, ch, 0, 0, cw, ch);
        return;
      }
    } catch {
      // No picture yet, or a frame this engine cannot cut: the element is drawn as it is.
    } finally {
      cut?.close();
      whole?.close();
    }
  }
  context.drawImage(video, cx, cy, cw, ch, 0, 0, cw, ch);
}

// Reads the strip out of the video's current frame near `position` (screen points) and gives the latency in
// milliseconds, or null. Always leaves the outcome in BeaconProbe.reason. `screenWidth` (points) and `now`
// default to the real screen and clock.
export function readBeacon(video, position, scratch, { screenWidth = globalThis.screen?.width, now = beaconNow } = {}) {
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!w || !h) {
    BeaconProbe.reason = 'video has no size';
    return null;
  }
  const a = w / screenWidth;
  const o = BEACON_CELL_PX * a;
  const mx = Math.ceil(SEARCH_DX * a) + 1;
  const my = Math.ceil(SEARCH_DY * a) + 1;
  const cx = Math.max(0, Math.floor(position.x * a) - mx);
  const cy = Math.max(0, Math.floor(position.y * a) - my);
  const cw = Math.min(w - cx, Math.ceil(BEACON_CELLS * o) + 2 * mx);
  const ch = Math.min(h - cy, Math.ceil(o) + 2 * my);
  if (!(cw > 0 && ch > 0)) {
    BeaconProbe.reason =
      `beacon outside frame: origin=(${Math.round(position.x)},${Math.round(position.y)}) video=${w}x${h}`;
    return null;
  }

  if (scratch.width !== cw) scratch.width = cw;
  if (scratch.height !== ch) scratch.height = ch;
  const context = scratch.getContext('2d', { willReadFrequently: true });
  if (!context) return null;
  drawCrop(context, video, cx, cy, cw, ch);
  const pixels = context.getImageData(0, 0, cw, ch).data;

  // Weighted in thousandths so that equal R, G and B give exactly that value.
  const luma = (x, y) => {
    const px = Math.round(x);
    const py = Math.round(y);
    if (px < 0 || py < 0 || px >= cw || py >= ch) return null;
    const i = (py * cw + px) * 4;
    return (299 * pixels[i] + 587 * pixels[i + 1] + 114 * pixels[i + 2]) / 1000;
  };

  const bx = position.x * a - cx;
  const by = position.y * a - cy;
  const decode = (dx, dy) => {
    const ox = bx + dx * a;
    const oy = by + dy * a;
    const cells = [];
    for (let k = 0; k < BEACON_CELLS; k++) {
      const value = luma(ox + (k + 0.5) * o, oy + 0.5 * o);
      if (value === null) return null;
      cells.push(value);
    }
    const white = (cells[0] + cells[2]) / 2;
    const black = (cells[1] + cells[19]) / 2;
    if (white - black < BEACON_MIN_CONTRAST) return null;
    if (Math.abs(cells[0] - cells[2]) > BEACON_MAX_REF_SPREAD) return null;
    if (Math.abs(cells[1] - cells[19]) > BEACON_MAX_REF_SPREAD) return null;
    const threshold = (white + black) / 2;
    let value = 0;
    for (let k = 3; k < 3 + BEACON_BITS; k++) value = (value << 1) | (cells[k] > threshold ? 1 : 0);
    return value;
  };

  for (const { dx, dy } of searchOffsets()) {
    const value = decode(dx, dy);
    if (value === null) continue;
    const latency = (now() - value + 65536) & BEACON_MASK;
    if (latency > LATENCY_MAX_MS) {
      BeaconProbe.reason = `implausible latency ${latency} at offset (${dx},${dy})`;
      continue;
    }
    lastBeaconOffset.dx = dx;
    lastBeaconOffset.dy = dy;
    BeaconProbe.reason = `ok offset=(${dx},${dy})`;
    return latency;
  }
  BeaconProbe.reason =
    `no beacon near origin=(${Math.round(position.x)},${Math.round(position.y)}) scale=${a.toFixed(2)}`;
  return null;
}
