export const SELFVIEW_GATHER_WAIT_MS = 3000;

// Completes when the connection has gathered its local candidates, or after the wait; never fails.
export function waitIceGathering(peer, waitMs = SELFVIEW_GATHER_WAIT_MS) {
  if (peer.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      peer.removeEventListener('icegatheringstatechange', onChange);
      clearTimeout(timer);
      resolve();
    };
    const onChange = () => {
      if (peer.iceGatheringState === 'complete') finish();
    };
    const timer = setTimeout(finish, waitMs);
    peer.addEventListener('icegatheringstatechange', onChange);
  });
}
