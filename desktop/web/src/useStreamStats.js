import { useEffect, useState } from 'preact/hooks';
import { invoke } from './shell.js';
import { BeaconProbe } from './beacon.js';
import { startLatencySampler } from './latencySampler.js';
import { buildViewerStats, inboundVideoEntries } from './stats.js';

export const STATS_INTERVAL_MS = 1000;

// While `active`, samples the latency strip in the panel's video and once a second builds a record from the
// connection's receiver statistics, publishes it and logs it on the native side. Gives the latest record.
export function useStreamStats(source, active, getPeer, videoRef, beaconRef) {
  const [record, setRecord] = useState(null);

  useEffect(() => {
    if (!active) {
      setRecord(null);
      return undefined;
    }
    const video = videoRef.current;
    if (!video) return undefined;

    let stopped = false;
    const samples = [];
    const counters = { bytes: 0, timestamp: 0 };
    const stopSampler = startLatencySampler(video, beaconRef.current, samples);
    const report = () => {
      const peer = getPeer();
      if (!peer) return;
      peer.getStats().then(
        (stats) => {
          if (stopped) return;
          for (const entry of inboundVideoEntries(stats)) {
            const taken = samples.splice(0);
            const next = buildViewerStats(source, entry, counters, taken, BeaconProbe.reason);
            setRecord(next);
            invoke('log_viewer_stats', { stats: next }).catch(() => {});
          }
        },
        () => {},
      );
    };
    const timer = setInterval(report, STATS_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
      stopSampler();
    };
  }, [source, active, getPeer, videoRef, beaconRef]);

  return active ? record : null;
}
