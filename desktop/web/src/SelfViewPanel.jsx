import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './shell.js';
import { BeaconStrip } from './BeaconStrip.jsx';
import { Clock } from './Clock.jsx';
import { StatsPanel } from './StatsPanel.jsx';
import { useStreamStats } from './useStreamStats.js';
import { waitIceGathering } from './iceGathering.js';

const STATUS = {
  idle: "Hazır. Başlat'a basınca ekranınız yakalanıp bu pencereye gönderilir.",
  connecting: 'Bağlanıyor…',
  live:
    'Canlı. Gecikme, üstteki siyah-beyaz şeridin videoda okunmasıyla ölçülür; ' +
    'pencere ana ekranda ve görünür olmalıdır.',
};

const errorText = (error) => String(error?.message ?? error);

// Streams the local screen into this window through the native side and measures the delay. The clock
// and the latency strip run only while the tab is shown and a test is starting or live: redrawn on every
// animation frame, they keep the engine producing frames, which costs the whole program CPU. They run
// from the start, not from "live": the host captures its first picture while the connection is set up,
// and that picture must show a current strip.
export function SelfViewPanel({ autoStart, shown = true }) {
  const [phase, setPhase] = useState('idle');
  const [error, setError] = useState(null);
  const peerRef = useRef(null);
  const videoRef = useRef(null);
  const beaconRef = useRef(null);
  const autoStarted = useRef(false);
  // Counts starts and stops: a start goes on only while no stop or later start has come since it began.
  const generation = useRef(0);

  const getPeer = useCallback(() => peerRef.current, []);
  const record = useStreamStats('selfview', phase === 'live', getPeer, videoRef, beaconRef);

  const start = async () => {
    const mine = ++generation.current;
    const superseded = () => generation.current !== mine;
    setError(null);
    setPhase('connecting');
    if (peerRef.current) peerRef.current.close();
    peerRef.current = null;
    let peer = null;
    try {
      if (typeof RTCPeerConnection !== 'function') {
        throw new Error('Bu WebView WebRTC desteklemiyor (RTCPeerConnection yok).');
      }
      peer = new RTCPeerConnection();
      peerRef.current = peer;
      peer.addTransceiver('video', { direction: 'recvonly' });
      peer.ontrack = (event) => {
        if (peerRef.current !== peer || !videoRef.current) return;
        videoRef.current.srcObject = event.streams[0] ?? new MediaStream([event.track]);
      };
      peer.onconnectionstatechange = () => {
        if (peerRef.current !== peer) return;
        if (peer.connectionState === 'connected') {
          setPhase('live');
        } else if (peer.connectionState === 'failed') {
          setError('Bağlantı kurulamadı (ICE başarısız).');
          setPhase('error');
        }
      };
      const offer = await peer.createOffer();
      if (superseded()) return;
      await peer.setLocalDescription(offer);
      if (superseded()) return;
      await waitIceGathering(peer);
      // A start that was stopped meanwhile must not ask for a session: the native side would replace
      // the session of a newer start with one for this closed connection, and nothing would stop it.
      if (superseded()) return;
      const answer = await invoke('selfview_start', { offerSdp: peer.localDescription?.sdp ?? '' });
      if (superseded()) {
        // Stopped while the native side was answering: end the session it just made, unless a newer
        // start has taken over (its own selfview_start replaces this session).
        if (peerRef.current === null) invoke('selfview_stop').catch(() => {});
        return;
      }
      await peer.setRemoteDescription({ type: 'answer', sdp: answer });
    } catch (failure) {
      // A start that was stopped or replaced meanwhile ends quietly.
      if (superseded()) return;
      setError(errorText(failure));
      setPhase('error');
      if (peer) peer.close();
      peerRef.current = null;
    }
  };

  const stop = () => {
    generation.current++;
    if (peerRef.current) peerRef.current.close();
    peerRef.current = null;
    if (videoRef.current) videoRef.current.srcObject = null;
    setPhase('idle');
    invoke('selfview_stop').catch(() => {});
  };

  useEffect(() => {
    if (autoStart && !autoStarted.current) {
      autoStarted.current = true;
      start();
    }
    return () => {
      generation.current++;
      if (peerRef.current) peerRef.current.close();
    };
  }, []);

  const running = phase === 'connecting' || phase === 'live';
  return (
    <div>
      <div class="toolbar">
        <Clock running={shown && running} />
        <BeaconStrip canvasRef={beaconRef} running={shown && running} />
        <div class="actions">
          <button onClick={start} disabled={running}>
            Başlat
          </button>
          <button class="secondary" onClick={stop} disabled={!running}>
            Durdur
          </button>
        </div>
      </div>
      <p class="status" data-phase={phase}>
        {phase === 'error' ? `Hata: ${error ?? ''}` : STATUS[phase]}
      </p>
      {record && <StatsPanel record={record} />}
      <video class="screen" ref={videoRef} autoplay playsInline muted />
    </div>
  );
}
