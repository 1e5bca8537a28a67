import { useEffect } from 'preact/hooks';
import { BEACON_CELLS, BEACON_CELL_PX, drawBeacon } from './beacon.js';

// The latency strip, redrawn with the current time on every animation frame while `running`, which its
// panel sets only while the strip can be measured (a stream live or being set up, its tab shown):
// redrawn on every animation frame, it keeps the engine producing frames, which costs the whole program
// CPU. Otherwise it shows the time it was last drawn with, drawn once.
export function BeaconStrip({ canvasRef, running = true }) {
  useEffect(() => {
    if (!running) {
      if (canvasRef.current) drawBeacon(canvasRef.current);
      return undefined;
    }
    let frame = 0;
    const draw = () => {
      if (canvasRef.current) drawBeacon(canvasRef.current);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [canvasRef, running]);
  return (
    <canvas
      class="beacon"
      ref={canvasRef}
      width={BEACON_CELLS * BEACON_CELL_PX}
      height={BEACON_CELL_PX}
      title="Gecikme ölçüm şeridi"
    />
  );
}
