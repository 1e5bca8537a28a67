// Takes latency samples from a received video by reading the page's latency strip out of its frames.
import { BeaconProbe, locateBeacon, readBeacon } from './beacon.js';

export const SAMPLE_INTERVAL_MS = 200;
export const LOCATE_INTERVAL_MS = 500;

// Appends latencies to `samples` until the returned function is called; that function also empties them.
export function startLatencySampler(video, beaconCanvas, samples) {
  const scratch = document.createElement('canvas');
  let position = null;
  let lastSample = 0;
  let frameHandle = null;
  let stopped = false;
  // A read is under way; the next frame's waits for it.
  let reading = false;

  const locate = () => {
    if (!beaconCanvas) return;
    locateBeacon(beaconCanvas).then(
      (found) => {
        if (!stopped) position = found;
      },
      (error) => {
        if (stopped) return;
        position = null;
        BeaconProbe.reason = `locate failed: ${String(error?.message ?? error)}`;
      },
    );
  };
  locate();
  const locateTimer = setInterval(locate, LOCATE_INTERVAL_MS);

  const hasFrameCallback = typeof video.requestVideoFrameCallback === 'function';
  const onFrame = () => {
    frameHandle = null;
    if (stopped) return;
    const now = performance.now();
    if (now - lastSample >= SAMPLE_INTERVAL_MS && position && !reading) {
      lastSample = now;
      reading = true;
      readBeacon(video, position, scratch)
        .then((latency) => {
          if (latency !== null && !stopped) samples.push(latency);
        })
        .catch(() => {})
        .finally(() => {
          reading = false;
        });
    }
    frameHandle = video.requestVideoFrameCallback(onFrame);
  };
  if (hasFrameCallback) frameHandle = video.requestVideoFrameCallback(onFrame);
  else BeaconProbe.reason = 'requestVideoFrameCallback unavailable';

  return () => {
    stopped = true;
    clearInterval(locateTimer);
    if (hasFrameCallback && frameHandle !== null) video.cancelVideoFrameCallback(frameHandle);
    frameHandle = null;
    samples.length = 0;
  };
}
