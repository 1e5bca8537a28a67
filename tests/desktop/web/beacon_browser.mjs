// readBeacon on a real video element in headless Chromium: a picture holding the strip at even and odd
// places, near the edges and in the middle, decodes to the value drawn. A received stream's I420 picture is
// copied out of the frame and never drawn into a canvas (drawing it there left the converted whole picture
// in the engine's memory for good); a picture the engine cannot copy (RGB, as a canvas gives) is drawn from a
// frame cut down around the crop (not the whole picture, whose colour conversion made every sample late),
// with the pixels of drawing the element itself. Every frame the read makes is closed.
// Usage: node beacon_browser.mjs   (run in the namespace)
import { build } from 'esbuild';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../../support/chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const bundle = await build({
  entryPoints: [join(here, '../../../desktop/web/src/beacon.js')],
  bundle: true,
  format: 'iife',
  globalName: 'beacon',
  write: false,
});

let failed = false;
const check = (condition, message) => {
  console.log(`${condition ? 'ok' : 'not ok'} - ${message}`);
  if (!condition) failed = true;
};

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.setContent('<video muted autoplay playsinline></video>');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });

  // Screen size, strip position in points, the video's size (the screen scaled by the same factor), the
  // picture the stream gives: I420 as received, or RGB as a canvas gives.
  const cases = [
    ['1280x720, crop from even pixels', 1280, { x: 413, y: 95 }, [1280, 720], 'I420'],
    ['1280x720, crop from odd pixels', 1280, { x: 412, y: 96 }, [1280, 720], 'I420'],
    ['1920x1080, fractional place', 1920, { x: 411.3, y: 95.5 }, [1920, 1080], 'I420'],
    ['near the left and top edges', 1280, { x: 3, y: 1 }, [1280, 720], 'I420'],
    ['near the right and bottom edges', 1280, { x: 997, y: 705 }, [1280, 720], 'I420'],
    ['a video larger than the screen', 1000, { x: 301, y: 77 }, [1280, 720], 'I420'],
    ['an RGB picture from odd pixels', 1280, { x: 412, y: 96 }, [1280, 720], 'RGB'],
    ['an RGB picture near the right and bottom edges', 1280, { x: 997, y: 705 }, [1280, 720], 'RGB'],
  ];
  for (const [name, screenWidth, position, [w, h], kind] of cases) {
    const result = await page.evaluate(async ({ screenWidth, position, w, h, kind }) => {
      const { readBeacon, beaconBits, BeaconProbe, lastBeaconOffset, BEACON_CELL_PX } = window.beacon;
      lastBeaconOffset.dx = 0;
      lastBeaconOffset.dy = 0;
      // The screen: a mid-grey page with coloured blocks, the strip of 0xA5F0 at `position`.
      const a = w / screenWidth;
      const source = document.createElement('canvas');
      source.width = w;
      source.height = h;
      const g = source.getContext('2d');
      g.fillStyle = '#808080';
      g.fillRect(0, 0, w, h);
      for (let i = 0; i < 400; i++) {
        g.fillStyle = `hsl(${(i * 47) % 360} 70% 50%)`;
        g.fillRect((i * 97) % w, (i * 61) % h, 9, 5);
      }
      const value = 0xa5f0;
      beaconBits(value).forEach((cell, k) => {
        g.fillStyle = cell ? '#ffffff' : '#000000';
        g.fillRect((position.x + k * BEACON_CELL_PX) * a, position.y * a, BEACON_CELL_PX * a, BEACON_CELL_PX * a);
      });
      // As the stream delivers it: one I420 picture (BT.601, limited range), here through a track
      // generator.
      const rgba = g.getImageData(0, 0, w, h).data;
      const planes = new Uint8Array(w * h + 2 * (w / 2) * (h / 2));
      const uOffset = w * h;
      const vOffset = uOffset + (w / 2) * (h / 2);
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          const i = (y * w + x) * 4;
          const [r, gr, b] = [rgba[i], rgba[i + 1], rgba[i + 2]];
          planes[y * w + x] = Math.round(16 + (65.481 * r + 128.553 * gr + 24.966 * b) / 255);
          if (x % 2 === 0 && y % 2 === 0) {
            const c = (y / 2) * (w / 2) + x / 2;
            planes[uOffset + c] = Math.round(128 + (-37.797 * r - 74.203 * gr + 112 * b) / 255);
            planes[vOffset + c] = Math.round(128 + (112 * r - 93.786 * gr - 18.214 * b) / 255);
          }
        }
      }
      const generator = new MediaStreamTrackGenerator({ kind: 'video' });
      const writer = generator.writable.getWriter();
      const video = document.querySelector('video');
      video.srcObject = new MediaStream([generator]);
      video.play().catch(() => {});
      // The element takes frames once it plays: the same picture again until it shows one.
      let shown = false;
      video.requestVideoFrameCallback(() => {
        shown = true;
      });
      for (let t = 0; !shown; t++) {
        if (t === 200) throw new Error('the video showed no picture');
        const timestamp = t * 33_000;
        writer.write(
          kind === 'I420'
            ? new VideoFrame(planes, { format: 'I420', codedWidth: w, codedHeight: h, timestamp })
            : new VideoFrame(source, { timestamp }),
        );
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      await new Promise((resolve) => setTimeout(resolve, 200));

      // What the scratch canvas is given to draw, and the pixels it reads back.
      const scratch = document.createElement('canvas');
      const context = scratch.getContext('2d', { willReadFrequently: true });
      const drawn = [];
      const draw = context.drawImage.bind(context);
      context.drawImage = (image, ...rest) => {
        drawn.push({
          kind: image.constructor.name,
          width: image.visibleRect?.width ?? image.videoWidth,
          height: image.visibleRect?.height ?? image.videoHeight,
        });
        draw(image, ...rest);
      };
      scratch.getContext = () => context;
      // Every frame made during the read, to see that each is closed.
      const made = [];
      const Frame = window.VideoFrame;
      window.VideoFrame = class VideoFrame extends Frame {
        constructor(...args) {
          super(...args);
          made.push(this);
        }
      };
      let latency;
      try {
        latency = await readBeacon(video, position, scratch, { screenWidth, now: () => (value + 25) & 0xffff });
      } finally {
        window.VideoFrame = Frame;
      }
      const open = made.filter((frame) => frame.format !== null || frame.codedWidth !== 0).length;
      const read = context.getImageData(0, 0, scratch.width, scratch.height).data;

      // The same crop drawn from the element.
      const mx = Math.ceil(24 * a) + 1;
      const my = Math.ceil(48 * a) + 1;
      const cx = Math.max(0, Math.floor(position.x * a) - mx);
      const cy = Math.max(0, Math.floor(position.y * a) - my);
      const whole = document.createElement('canvas');
      whole.width = scratch.width;
      whole.height = scratch.height;
      const wc = whole.getContext('2d', { willReadFrequently: true });
      wc.drawImage(video, cx, cy, scratch.width, scratch.height, 0, 0, scratch.width, scratch.height);
      const expected = wc.getImageData(0, 0, whole.width, whole.height).data;
      let differ = 0;
      for (let i = 0; i < read.length; i++) differ = Math.max(differ, Math.abs(read[i] - expected[i]));
      const picture = new VideoFrame(video);
      const format = picture.format;
      picture.close();
      generator.stop();
      video.srcObject = null;
      return {
        format, latency, reason: BeaconProbe.reason, drawn, crop: [scratch.width, scratch.height], differ, made: made.length, open,
      };
    }, { screenWidth, position, w, h, kind });

    check(result.latency === 25, `${name}: the strip reads back (latency ${result.latency}, ${result.reason})`);
    check(result.made > 0 && result.open === 0, `${name}: the ${result.made} frame(s) made are closed (${result.open} open)`);
    if (kind === 'I420') {
      check(result.format === 'I420', `${name}: the element shows an I420 picture, as a received stream gives (${result.format})`);
      check(result.drawn.length === 0, `${name}: nothing is drawn into the scratch canvas: ${JSON.stringify(result.drawn)}`);
    } else {
      check(!['I420', 'I420A', 'I422', 'I444', 'NV12'].includes(result.format), `${name}: the element's picture has no luma plane (${result.format})`);
      const [d] = result.drawn;
      check(
        result.drawn.length === 1 && d.kind === 'VideoFrame' && d.width <= result.crop[0] + 2 && d.height <= result.crop[1] + 2,
        `${name}: the scratch canvas draws a frame cut to the ${result.crop.join('x')} crop: ${JSON.stringify(result.drawn)}`,
      );
      check(result.differ === 0, `${name}: its pixels are the element's (largest difference ${result.differ})`);
    }
  }
} finally {
  await browser.close();
}
console.log(failed ? 'FAIL' : 'PASS');
process.exit(failed ? 1 : 0);
