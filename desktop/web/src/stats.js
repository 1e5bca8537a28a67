// The once-a-second record of a received video stream and how the statistics panel shows it.

// The element at rank floor(q * n) of the sorted samples (the upper middle for the median); n >= 1.
export function percentile(samples, q) {
  const sorted = [...samples].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// The inbound video entries of a statistics report (a map-like of entries).
export function inboundVideoEntries(report) {
  const entries = [];
  report.forEach((entry) => {
    if (entry.type === 'inbound-rtp' && entry.kind === 'video') entries.push(entry);
  });
  return entries;
}

const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// Builds the record from one inbound video entry. `counters` holds the previous report's bytesReceived and
// timestamp and is moved on to this one's; `samples` are the latencies taken since the previous record.
export function buildViewerStats(source, entry, counters, samples, probe) {
  const bytes = number(entry.bytesReceived);
  const timestamp = number(entry.timestamp);
  // Bits per millisecond are kilobits per second. Two entries with one timestamp give no rate.
  const kbps =
    counters.timestamp > 0 && timestamp > counters.timestamp
      ? ((bytes - counters.bytes) * 8) / (timestamp - counters.timestamp)
      : 0;
  counters.bytes = bytes;
  counters.timestamp = timestamp;
  const framesDecoded = number(entry.framesDecoded);
  const emitted = number(entry.jitterBufferEmittedCount);
  return {
    source,
    width: number(entry.frameWidth),
    height: number(entry.frameHeight),
    fps: number(entry.framesPerSecond),
    kbps,
    decodeMs: framesDecoded > 0 ? (number(entry.totalDecodeTime) / framesDecoded) * 1000 : 0,
    jitterMs: emitted > 0 ? (number(entry.jitterBufferDelay) / emitted) * 1000 : 0,
    latencyMs: samples.length > 0 ? percentile(samples, 0.5) : null,
    latencyP95Ms: samples.length > 0 ? percentile(samples, 0.95) : null,
    probe,
  };
}

// The six cells of the statistics panel, as [label, value] pairs.
export function statsCells(record) {
  return [
    [
      'Gecikme (ölçülen)',
      record.latencyMs === null ? 'ölçülemiyor' : `${record.latencyMs} ms · p95 ${record.latencyP95Ms} ms`,
    ],
    ['Çözünürlük', `${record.width}×${record.height}`],
    ['FPS', String(Math.round(record.fps))],
    ['Bit hızı', `${(record.kbps / 1000).toFixed(2)} Mbps`],
    ['Çözme', `${record.decodeMs.toFixed(1)} ms/kare`],
    ['Jitter tamponu', `${Math.round(record.jitterMs)} ms`],
  ];
}
