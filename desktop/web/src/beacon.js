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

// The picture the video element shows now, as a frame of its own, or null where the engine makes none.
function currentFrame(video) {
  if (typeof VideoFrame !== 'function' || typeof HTMLVideoElement !== 'function') return null;
  if (!(video instanceof HTMLVideoElement)) return null;
  try {
    return new VideoFrame(video);
  } catch {
    return null; // no picture yet
  }
}

// Formats whose first plane is the luma, one byte a pixel.
const LUMA_PLANE_FORMATS = new Set(['I420', 'I420A', 'I422', 'I444', 'NV12']);

// The rectangle of the frame around the crop (cx, cy, cw, ch) with its corners on even pixels, so that the
// colour planes are cut where the whole picture's are and the pixels come out the same; with the crop's
// corner inside it. Null for a picture scaled for display, whose pixels are not the crop's.
function evenRectAround(frame, cx, cy, cw, ch) {
  const { visibleRect, displayWidth, displayHeight } = frame;
  if (!visibleRect || visibleRect.width !== displayWidth || visibleRect.height !== displayHeight) return null;
  const left = cx & ~1;
  const top = cy & ~1;
  const right = Math.min(displayWidth, (cx + cw + 1) & ~1);
  const bottom = Math.min(displayHeight, (cy + ch + 1) & ~1);
  return {
    left,
    top,
    rect: { x: visibleRect.x + left, y: visibleRect.y + top, width: right - left, height: bottom - top },
  };
}

// The crop's luma as (x, y) -> 0..255 on the scale of R, G and B (limited-range Y stretched to full range),
// copied out of the frame's luma plane; null for a frame without one. The picture never goes through a
// canvas: drawing a frame into one converted and cached the whole picture in memory that the engine kept
// long after the session had ended.
async function copiedLuma(frame, cx, cy, cw, ch) {
  const around = LUMA_PLANE_FORMATS.has(frame.format) ? evenRectAround(frame, cx, cy, cw, ch) : null;
  if (!around) return null;
  const { left, top, rect } = around;
  const buffer = new Uint8Array(frame.allocationSize({ rect }));
  const [{ offset, stride }] = await frame.copyTo(buffer, { rect });
  const fullRange = frame.colorSpace?.fullRange === true;
  return (x, y) => {
    const y8 = buffer[offset + (y + cy - top) * stride + (x + cx - left)];
    return fullRange ? y8 : Math.min(255, Math.max(0, ((y8 - 16) * 255) / 219));
  };
}

// The crop's luma drawn into the scratch canvas and read back, for pictures that cannot be copied: the
// frame cut down to a rectangle around the crop (converting only that takes about 4 ms, the whole picture
// 30-150 ms), or the element itself where the engine makes no frames or cannot cut this one. Weighted in
// thousandths so that equal R, G and B give exactly that value. Null without a 2-D context.
function drawnLuma(scratch, video, frame, cx, cy, cw, ch) {
  if (scratch.width !== cw) scratch.width = cw;
  if (scratch.height !== ch) scratch.height = ch;
  const context = scratch.getContext('2d', { willReadFrequently: true });
  if (!context) return null;
  const around = frame && evenRectAround(frame, cx, cy, cw, ch);
  let drawn = false;
  if (around) {
    let cut = null;
    try {
      cut = new VideoFrame(frame, { visibleRect: around.rect });
      context.drawImage(cut, cx - around.left, cy - around.top, cw, ch, 0, 0, cw, ch);
      drawn = true;
    } catch {
      // A frame this engine cannot cut: the element is drawn as it is.
    } finally {
      cut?.close();
    }
  }
  if (!drawn) context.drawImage(video, cx, cy, cw, ch, 0, 0, cw, ch);
  const pixels = context.getImageData(0, 0, cw, ch).data;
  return (x, y) => {
    const i = (y * cw + x) * 4;
    return (299 * pixels[i] + 587 * pixels[i + 1] + 114 * pixels[i + 2]) / 1000;
  };
}

// Reads the strip out of the video's current frame near `position` (screen points) and gives a promise of
// the latency in milliseconds, or null. Always leaves the outcome in BeaconProbe.reason. The time is taken
// when the picture is, so the read itself is not counted in the sample. `screenWidth` (points) and `now`
// default to the real screen and clock; `grabFrame` to the element's current picture.
export async function readBeacon(
  video,
  position,
  scratch,
  { screenWidth = globalThis.screen?.width, now = beaconNow, grabFrame = currentFrame } = {},
) {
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

  const time = now();
  const frame = grabFrame(video);
  let pixelLuma = null;
  try {
    if (frame) pixelLuma = await copiedLuma(frame, cx, cy, cw, ch).catch(() => null);
    pixelLuma ??= drawnLuma(scratch, video, frame, cx, cy, cw, ch);
  } finally {
    frame?.close();
  }
  if (!pixelLuma) return null;

  const luma = (x, y) => {
    const px = Math.round(x);
    const py = Math.round(y);
    if (px < 0 || py < 0 || px >= cw || py >= ch) return null;
    return pixelLuma(px, py);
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
    const latency = (time - value + 65536) & BEACON_MASK;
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
