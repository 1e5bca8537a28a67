// The self-view test's pure pieces: the latency strip's cells and its reading from synthetic video frames,
// the statistics record and panel texts, the clock and the wait for ICE gathering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BeaconProbe, beaconBits, lastBeaconOffset, readBeacon } from '../../../desktop/web/src/beacon.js';
import { formatClock } from '../../../desktop/web/src/clock.js';
import { buildViewerStats, inboundVideoEntries, percentile, statsCells } from '../../../desktop/web/src/stats.js';
import { waitIceGathering } from '../../../desktop/web/src/iceGathering.js';

test('beaconBits opens with white, black, white, gives bit 15 first and closes with black', () => {
  for (const [value, expected] of [
    [0xa5f0, [1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0]],
    [0, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    [0xffff, [1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0]],
    [1, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0]],
  ]) {
    assert.deepEqual(beaconBits(value), expected, value.toString(16));
  }
});

// A synthetic video frame: RGBA pixels on a mid-grey background. Pixel (x, y) is what a read at (x, y),
// rounded, sees.
function videoFrame(width, height) {
  const pixels = new Uint8ClampedArray(width * height * 4).fill(128);
  return { videoWidth: width, videoHeight: height, pixels };
}

function fill(video, x0, y0, x1, y1, rgb) {
  for (let y = Math.max(0, Math.ceil(y0)); y < Math.min(video.videoHeight, y1); y++) {
    for (let x = Math.max(0, Math.ceil(x0)); x < Math.min(video.videoWidth, x1); x++) {
      const i = (y * video.videoWidth + x) * 4;
      video.pixels.set(rgb, i);
    }
  }
}

const grey = (g) => [g, g, g];
const cellsOf = (value) => beaconBits(value).map((bit) => grey(bit ? 255 : 0));

// Draws 20 cells of the given colours with the strip's top-left corner at screen point (x, y); `a` is
// video pixels per screen point.
function drawStrip(video, a, x, y, cells) {
  cells.forEach((rgb, k) => fill(video, (x + 14 * k) * a, y * a, (x + 14 * (k + 1)) * a, (y + 14) * a, rgb));
}

// A scratch canvas whose context copies the requested crop of the synthetic frame.
function scratchCanvas() {
  const canvas = {
    width: 0,
    height: 0,
    crops: [],
    getContext: () => ({
      drawImage(video, sx, sy, sw, sh) {
        canvas.crops.push([sx, sy, sw, sh]);
        canvas.source = { video, sx, sy };
      },
      getImageData(x, y, w, h) {
        const { video, sx, sy } = canvas.source;
        const data = new Uint8ClampedArray(w * h * 4);
        for (let row = 0; row < h; row++) {
          const from = ((sy + row) * video.videoWidth + sx) * 4;
          data.set(video.pixels.subarray(from, from + w * 4), row * w * 4);
        }
        return { data };
      },
    }),
  };
  return canvas;
}

// The synthetic picture as the engine's frame of it: I420 (BT.601; limited-range luma unless `fullRange`),
// copied out a rectangle at a time with even corners as the engine wants, into a layout whose luma plane
// starts past some padding and has a wider stride than the rectangle. Keeps the rectangles copied and how
// often it was closed; `onCopy` runs when a copy is made.
function i420Frame(video, { fullRange = false, format = 'I420', onCopy = () => {} } = {}) {
  const { videoWidth: w, videoHeight: h, pixels } = video;
  const PAD = 10;
  const frame = {
    format,
    codedWidth: w,
    codedHeight: h,
    visibleRect: { x: 0, y: 0, width: w, height: h },
    displayWidth: w,
    displayHeight: h,
    colorSpace: { matrix: 'bt709', fullRange },
    copies: [],
    closed: 0,
    allocationSize: ({ rect }) => PAD + (rect.width + 6) * rect.height + 2 * (rect.width / 2) * (rect.height / 2),
    async copyTo(buffer, { rect }) {
      const { x, y, width, height } = rect;
      if (frame.closed) throw new Error('copy of a closed frame');
      if (x % 2 || y % 2 || (width % 2 && x + width !== w) || (height % 2 && y + height !== h)) {
        throw new TypeError(`rect ${JSON.stringify(rect)} not on even pixels`);
      }
      if (x < 0 || y < 0 || x + width > w || y + height > h) throw new TypeError('rect outside the frame');
      onCopy();
      frame.copies.push([x, y, width, height]);
      const stride = width + 6;
      for (let row = 0; row < height; row++) {
        for (let col = 0; col < width; col++) {
          const i = ((y + row) * w + x + col) * 4;
          const l = 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2];
          buffer[PAD + row * stride + col] = Math.round(fullRange ? l : 16 + (219 * l) / 255);
        }
      }
      const chroma = PAD + stride * height;
      return [
        { offset: PAD, stride },
        { offset: chroma, stride: width / 2 },
        { offset: chroma + (width / 2) * (height / 2), stride: width / 2 },
      ];
    },
    close() {
      frame.closed++;
    },
  };
  return frame;
}

// Reads the strip as the page does: out of the engine's frame (`via` 'copy', the default; `frame` holds
// i420Frame's options or `make`, another frame maker; the frames made go to `frames`), or, as for pictures the
// engine gives no frame of, drawn into the scratch canvas ('canvas').
function read(
  video,
  position,
  { screenWidth = 1920, now = 0, lastOffset = [0, 0], scratch = scratchCanvas(), via = 'copy', frame = {}, frames = [] } = {},
) {
  BeaconProbe.reason = 'not run';
  [lastBeaconOffset.dx, lastBeaconOffset.dy] = lastOffset;
  const clock = typeof now === 'function' ? now : () => now;
  const { make = (v) => i420Frame(v, frame) } = frame;
  const grabFrame = () => {
    if (via !== 'copy') return null;
    frames.push(make(video));
    return frames.at(-1);
  };
  return readBeacon(video, position, scratch, { screenWidth, now: clock, grabFrame });
}

// Every reason readBeacon gives while `run` runs, in order.
async function reasonsWhile(run) {
  const reasons = [];
  let reason = BeaconProbe.reason;
  Object.defineProperty(BeaconProbe, 'reason', {
    configurable: true,
    get: () => reason,
    set: (text) => {
      reason = text;
      reasons.push(text);
    },
  });
  try {
    await run();
  } finally {
    Object.defineProperty(BeaconProbe, 'reason', { value: reason, writable: true, configurable: true, enumerable: true });
  }
  return reasons;
}

test('readBeacon takes the latency modulo 65,536 and accepts up to 3,000 ms', async () => {
  for (const [value, now, latency] of [
    [65500, 100, 136],
    [0, 3000, 3000],
    [1000, 1000, 0],
    [0xa5f0, 0xa5f0 + 17, 17],
  ]) {
    const video = videoFrame(1920, 1080);
    drawStrip(video, 1, 400, 300, cellsOf(value));
    assert.equal(await read(video, { x: 400, y: 300 }, { now }), latency, `${value} at ${now}`);
    assert.equal(BeaconProbe.reason, 'ok offset=(0,0)');
    assert.deepEqual(lastBeaconOffset, { dx: 0, dy: 0 });
  }
});

test('readBeacon rejects a latency of 3,001 ms and goes on searching', async () => {
  const video = videoFrame(1920, 1080);
  drawStrip(video, 1, 400, 300, cellsOf(0));
  const reasons = await reasonsWhile(async () => {
    assert.equal(await read(video, { x: 400, y: 300 }, { now: 3001 }), null);
  });
  assert.equal(reasons[1], 'implausible latency 3001 at offset (0,0)');
  assert.equal(BeaconProbe.reason, 'no beacon near origin=(400,300) scale=1.00');

  // A fresh strip further down is found after the stale one.
  drawStrip(video, 1, 400, 330, cellsOf(2950));
  assert.equal(await read(video, { x: 400, y: 300 }, { now: 3001 }), 51);
  assert.equal(BeaconProbe.reason, 'ok offset=(-6,24)');
  assert.deepEqual(lastBeaconOffset, { dx: -6, dy: 24 });
});

test('readBeacon tries the last good offset first, then the grid from the top left row by row', async () => {
  const video = videoFrame(1920, 1080);
  drawStrip(video, 1, 400, 260, cellsOf(90)); // 40 points above the expected place
  drawStrip(video, 1, 410, 320, cellsOf(80)); // 10 right and 20 below
  assert.equal(await read(video, { x: 400, y: 300 }, { now: 100, lastOffset: [10, 20] }), 20);
  assert.equal(BeaconProbe.reason, 'ok offset=(10,20)');
  assert.equal(await read(video, { x: 400, y: 300 }, { now: 100, lastOffset: [0, 0] }), 10);
  assert.equal(BeaconProbe.reason, 'ok offset=(-6,-46)');
});

// Drawn into the canvas, where a cell's luma is the exact weighting of its R, G and B.
test('readBeacon wants a reference contrast of 120 and a spread of at most 40', async () => {
  const weak = [0, 166, 197]; // luma 119.9
  for (const [name, [c0, c1, c2, c19], found] of [
    ['contrast 120', [grey(120), grey(0), grey(120), grey(0)], true],
    ['contrast 119.9', [weak, grey(0), weak, grey(0)], false],
    ['contrast 120 above a grey black', [grey(200), grey(80), grey(200), grey(80)], true],
    ['white spread 40', [grey(255), grey(0), grey(215), grey(0)], true],
    ['white spread 41', [grey(255), grey(0), grey(214), grey(0)], false],
    ['black spread 40', [grey(255), grey(0), grey(255), grey(40)], true],
    ['black spread 41', [grey(255), grey(41), grey(255), grey(0)], false],
  ]) {
    const cells = cellsOf(0x1234);
    [cells[0], cells[1], cells[2], cells[19]] = [c0, c1, c2, c19];
    const video = videoFrame(1920, 1080);
    drawStrip(video, 1, 400, 300, cells);
    const latency = await read(video, { x: 400, y: 300 }, { now: 0x1234 + 5, via: 'canvas' });
    assert.equal(latency, found ? 5 : null, name);
    if (!found) assert.equal(BeaconProbe.reason, 'no beacon near origin=(400,300) scale=1.00', name);
  }
});

test('readBeacon reads a data cell at the threshold as 0', async () => {
  const cells = cellsOf(0x8001);
  cells[3] = grey(128); // (255 + 1) / 2 with a black of 1
  cells[1] = grey(1);
  cells[19] = grey(1);
  const video = videoFrame(1920, 1080);
  drawStrip(video, 1, 400, 300, cells);
  assert.equal(await read(video, { x: 400, y: 300 }, { now: 0x0001 + 3, via: 'canvas' }), 3);
});

test('readBeacon scales screen points to video pixels', async () => {
  // 1920 video pixels from a screen 1512 points wide: 1.27 pixels a point, cells of about 17.8 pixels.
  const a = 1920 / 1512;
  const video = videoFrame(1920, 1080);
  drawStrip(video, a, 600, 500, cellsOf(4000));
  // The crop: the strip plus ceil(24a)+1 pixels on each side and ceil(48a)+1 above and below; copied out of
  // the frame from the even pixels around it.
  const crop = [761 - 32, 634 - 62, Math.ceil(20 * 14 * a) + 64, Math.ceil(14 * a) + 124];
  for (const [via, copied] of [
    ['copy', [[728, 572, 422, 142]]],
    ['canvas', []],
  ]) {
    const scratch = scratchCanvas();
    const frames = [];
    assert.equal(await read(video, { x: 600, y: 500 }, { screenWidth: 1512, now: 4025, scratch, via, frames }), 25, via);
    assert.equal(BeaconProbe.reason, 'ok offset=(0,0)', via);
    assert.deepEqual(frames[0]?.copies ?? [], copied, via);
    assert.deepEqual(scratch.crops, via === 'canvas' ? [crop] : [], via);
  }

  assert.equal(await read(videoFrame(1920, 1080), { x: 600, y: 500 }, { screenWidth: 1512 }), null);
  assert.equal(BeaconProbe.reason, 'no beacon near origin=(600,500) scale=1.27');
});

test('readBeacon crops from 0 near the frame edge and fails offsets that leave the crop', async () => {
  const video = videoFrame(1920, 1080);
  drawStrip(video, 1, 3, 3, cellsOf(500));
  // The remembered offset puts every cell above and left of the frame: it fails, as do the grid's first
  // rows, and the grid finds the strip.
  for (const via of ['copy', 'canvas']) {
    const scratch = scratchCanvas();
    const frames = [];
    assert.equal(await read(video, { x: 3, y: 3 }, { now: 520, lastOffset: [-24, -48], scratch, via, frames }), 20, via);
    assert.deepEqual((frames[0]?.copies[0] ?? scratch.crops[0]).slice(0, 2), [0, 0], via);
    assert.equal(BeaconProbe.reason, 'ok offset=(-6,-6)', via);
  }
});

test('readBeacon copies the luma plane out of the frame, stretching limited range, and always closes it', async () => {
  const failing = (video) => Object.assign(i420Frame(video), { copyTo: () => Promise.reject(new Error('no copy')) });
  for (const [name, cells, frameOptions, expected] of [
    // White 145 and black 20: 125 apart on the scale of R, G and B but only 107 apart in limited-range Y.
    ['limited range', { 0: 145, 2: 145, 1: 20, 19: 20 }, {}, { latency: 5, copies: 1, drawn: 0 }],
    // Whites 240 and 200 are 40 apart, but 41 once stretched as if limited.
    ['full range', { 0: 240, 2: 200 }, { fullRange: true }, { latency: 5, copies: 1, drawn: 0 }],
    ['no luma plane: drawn instead', {}, { format: 'RGBA' }, { latency: 5, copies: 0, drawn: 1 }],
    ['the copy fails: drawn instead', {}, { make: failing }, { latency: 5, copies: 0, drawn: 1 }],
  ]) {
    const strip = cellsOf(0x1234);
    for (const [k, g] of Object.entries(cells)) strip[k] = grey(g);
    const video = videoFrame(1280, 720);
    drawStrip(video, 1, 400, 300, strip);
    // The clock moves on while the picture is copied: the time is the picture's, before the copy.
    let time = 0x1234 + 5;
    const onCopy = () => {
      time += 500;
    };
    const scratch = scratchCanvas();
    const frames = [];
    const latency = await read(video, { x: 400, y: 300 }, {
      screenWidth: 1280, now: () => time, scratch, frames, frame: { onCopy, ...frameOptions },
    });
    assert.deepEqual(
      { latency, copies: frames[0].copies?.length ?? 0, drawn: scratch.crops.length },
      expected,
      `${name}: ${BeaconProbe.reason}`,
    );
    assert.equal(frames.length, 1, name);
    assert.equal(frames[0].closed, 1, name);
  }
});

test('readBeacon says why it took no sample', async () => {
  for (const [name, video, position, reason] of [
    ['no size', { videoWidth: 0, videoHeight: 720 }, { x: 0, y: 0 }, 'video has no size'],
    ['right of the frame', videoFrame(64, 36), { x: 3000.4, y: 10 }, 'beacon outside frame: origin=(3000,10) video=64x36'],
    ['below the frame', videoFrame(64, 36), { x: 10, y: 1199.6 }, 'beacon outside frame: origin=(10,1200) video=64x36'],
    ['on another screen to the left', videoFrame(640, 360), { x: -500, y: 100 }, 'no beacon near origin=(-500,100) scale=0.33'],
  ]) {
    assert.equal(await read(video, position), null, name);
    assert.equal(BeaconProbe.reason, reason, name);
  }
  // Where the picture has to be drawn and there is no 2-D context, nothing is read and the reason stays.
  BeaconProbe.reason = 'ok offset=(0,0)';
  const scratch = { width: 0, height: 0, getContext: () => null };
  assert.equal(await readBeacon(videoFrame(1920, 1080), { x: 10, y: 10 }, scratch, { screenWidth: 1920 }), null);
  assert.equal(BeaconProbe.reason, 'ok offset=(0,0)');
  // A frame that can be copied needs no canvas at all.
  const video = videoFrame(1920, 1080);
  drawStrip(video, 1, 400, 300, cellsOf(7));
  const untouchable = { getContext: () => assert.fail('the canvas was used') };
  assert.equal(await read(video, { x: 400, y: 300 }, { now: 9, scratch: untouchable }), 2);
});

test('percentile takes the element at floor(q n) of the numerically sorted samples', () => {
  for (const [samples, q, expected] of [
    [[40, 10, 30, 20], 0.5, 30],
    [[40, 10, 30, 20], 0.95, 40],
    [[7], 0.5, 7],
    [[7], 0.95, 7],
    [[120, 80, 100], 0.5, 100],
    [[120, 80, 100], 0.95, 120],
    [[100, 9, 25], 0, 9],
    [[100, 9, 25], 1, 100],
  ]) {
    const copy = [...samples];
    assert.equal(percentile(samples, q), expected, `${samples} at ${q}`);
    assert.deepEqual(samples, copy);
  }
});

const entry = (fields) => ({ type: 'inbound-rtp', kind: 'video', ...fields });

test('the statistics record: rate from the previous report, per-frame decode and jitter-buffer times', () => {
  const counters = { bytes: 0, timestamp: 0 };
  const first = buildViewerStats(
    'selfview',
    entry({ bytesReceived: 1_000_000, timestamp: 5000, frameWidth: 1920, frameHeight: 1200, framesPerSecond: 29.6,
      framesDecoded: 300, totalDecodeTime: 1.5, jitterBufferDelay: 1.2, jitterBufferEmittedCount: 40 }),
    counters,
    [120, 80, 100],
    'ok offset=(0,0)',
  );
  assert.deepEqual(Object.keys(first), [
    'source', 'width', 'height', 'fps', 'kbps', 'decodeMs', 'jitterMs', 'latencyMs', 'latencyP95Ms', 'probe',
  ]);
  assert.deepEqual(first, {
    source: 'selfview', width: 1920, height: 1200, fps: 29.6, kbps: 0, decodeMs: 5, jitterMs: 30,
    latencyMs: 100, latencyP95Ms: 120, probe: 'ok offset=(0,0)',
  });
  assert.deepEqual(statsCells(first), [
    ['Gecikme (ölçülen)', '100 ms · p95 120 ms'],
    ['Çözünürlük', '1920×1200'],
    ['FPS', '30'],
    ['Bit hızı', '0.00 Mbps'],
    ['Çözme', '5.0 ms/kare'],
    ['Jitter tamponu', '30 ms'],
  ]);

  const second = buildViewerStats('viewer', entry({ bytesReceived: 1_500_000, timestamp: 6000 }), counters, [], 'not run');
  assert.deepEqual(second, {
    source: 'viewer', width: 0, height: 0, fps: 0, kbps: 4000, decodeMs: 0, jitterMs: 0,
    latencyMs: null, latencyP95Ms: null, probe: 'not run',
  });
  assert.equal(JSON.stringify(second).includes('"latencyMs":null,"latencyP95Ms":null'), true);
  assert.deepEqual(statsCells(second), [
    ['Gecikme (ölçülen)', 'ölçülemiyor'],
    ['Çözünürlük', '0×0'],
    ['FPS', '0'],
    ['Bit hızı', '4.00 Mbps'],
    ['Çözme', '0.0 ms/kare'],
    ['Jitter tamponu', '0 ms'],
  ]);
  assert.deepEqual(counters, { bytes: 1_500_000, timestamp: 6000 });

  // A report with the previous timestamp gives no rate rather than a division by zero.
  const third = buildViewerStats('viewer', entry({ bytesReceived: 1_600_000, timestamp: 6000 }), counters, [], '');
  assert.equal(third.kbps, 0);
});

test('inboundVideoEntries keeps inbound video only', () => {
  const report = new Map([
    ['a', { type: 'inbound-rtp', kind: 'audio' }],
    ['b', { type: 'inbound-rtp', kind: 'video', id: 'b' }],
    ['c', { type: 'remote-inbound-rtp', kind: 'video' }],
    ['d', { type: 'outbound-rtp', kind: 'video' }],
  ]);
  assert.deepEqual(inboundVideoEntries(report).map((e) => e.id), ['b']);
  assert.deepEqual(inboundVideoEntries(new Map()), []);
});

test('formatClock pads hours, minutes and seconds to two digits and milliseconds to three', () => {
  for (const [date, expected] of [
    [new Date(2026, 0, 2, 3, 4, 5, 6), '03:04:05.006'],
    [new Date(2026, 11, 31, 23, 59, 59, 999), '23:59:59.999'],
    [new Date(2026, 5, 1, 0, 0, 0, 0), '00:00:00.000'],
    [new Date(2026, 5, 1, 12, 30, 7, 45), '12:30:07.045'],
  ]) {
    assert.equal(formatClock(date.getTime()), expected);
  }
});

test('waitIceGathering ends at completion or after the wait, and lets go of its listener', async () => {
  const peer = (state) => {
    const target = new EventTarget();
    target.iceGatheringState = state;
    let listeners = 0;
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    target.addEventListener = (...args) => (listeners++, add(...args));
    target.removeEventListener = (...args) => (listeners--, remove(...args));
    target.listeners = () => listeners;
    return target;
  };

  await waitIceGathering(peer('complete'), 60_000);

  const gathering = peer('gathering');
  const done = waitIceGathering(gathering, 60_000);
  gathering.dispatchEvent(new Event('icegatheringstatechange')); // still gathering: keeps waiting
  gathering.iceGatheringState = 'complete';
  gathering.dispatchEvent(new Event('icegatheringstatechange'));
  await done;
  assert.equal(gathering.listeners(), 0);

  const stuck = peer('gathering');
  const started = Date.now();
  await waitIceGathering(stuck, 50);
  assert.ok(Date.now() - started >= 45);
  assert.equal(stuck.listeners(), 0);
});
