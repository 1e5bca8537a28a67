import { useEffect, useState } from 'preact/hooks';
import { formatClock } from './clock.js';

// A running clock, renewed on every animation frame while `running`.
export function Clock({ running = true }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return undefined;
    let frame = 0;
    const tick = () => {
      setNow(Date.now());
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [running]);
  return <span class="clock">{formatClock(now)}</span>;
}
