import { useEffect, useState } from 'preact/hooks';
import { formatClock } from './clock.js';

// A running clock, renewed on every animation frame.
export function Clock() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    let frame = 0;
    const tick = () => {
      setNow(Date.now());
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, []);
  return <span class="clock">{formatClock(now)}</span>;
}
