import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { BeaconStrip } from './BeaconStrip.jsx';
import { digitsOnly, isValidDeviceId } from './deviceId.js';
import { InputCapture, lockAction } from './InputCapture.js';
import { StatsPanel } from './StatsPanel.jsx';
import { useStreamStats } from './useStreamStats.js';
import { ViewerClient } from './ViewerClient.js';
import { viewerStatusLine } from './viewerText.js';
import { ServerField } from './ServerField.jsx';

const SEND_INPUT_LABEL = 'Klavye ve fare gönder';
const LOCK_ON_TEXT = 'Karşı tarafın girişi kilitli';
const LOCK_OFF_TEXT = 'Karşı tarafın girişini kilitle';
const CAPTURE_HINT = 'Video üzerine gelince klavye ve fareniz karşı tarafa iletilir.';

export function ViewerPanel({ defaultServer, defaultDevice, defaultPassword, autoStart, shown = true }) {
  const [server, setServer] = useState(defaultServer);
  const [device, setDevice] = useState(defaultDevice);
  const [password, setPassword] = useState(defaultPassword);
  const [phase, setPhase] = useState(null);
  const [detail, setDetail] = useState(null);
  const [sendInput, setSendInput] = useState(true);
  const [lockRemote, setLockRemote] = useState(false);
  const [client, setClient] = useState(null);
  const clientRef = useRef(null);
  const videoRef = useRef(null);
  const beaconRef = useRef(null);
  const autoStarted = useRef(false);

  const deviceId = digitsOnly(device);
  const busy = phase !== null && phase !== 'closed' && phase !== 'error';
  const live = phase === 'live';

  const getPeer = useCallback(() => clientRef.current?.peer ?? null, []);
  const record = useStreamStats('viewer', live, getPeer, videoRef, beaconRef);

  const attachStream = (stream) => {
    const video = videoRef.current;
    if (video) video.srcObject = stream;
  };

  const connect = (serverText, id, secret) => {
    clientRef.current?.stop();
    const next = new ViewerClient(serverText, id, secret, {
      onState: (state, text) => {
        if (clientRef.current !== next) return;
        setPhase(state);
        setDetail(text ?? null);
      },
      onStream: (stream) => {
        if (clientRef.current === next) attachStream(stream);
      },
    });
    clientRef.current = next;
    setClient(next);
    next.start();
  };

  const disconnect = () => {
    const current = clientRef.current;
    if (!current) return;
    current.stop();
    clientRef.current = null;
    setClient(null);
    attachStream(null);
  };

  useEffect(() => {
    if (autoStart && !autoStarted.current) {
      autoStarted.current = true;
      connect(defaultServer, digitsOnly(defaultDevice), defaultPassword);
    }
    return () => {
      clientRef.current?.stop();
      clientRef.current = null;
    };
  }, []);

  // Input is captured only while live with sending on.
  useEffect(() => {
    const video = videoRef.current;
    if (!live || !sendInput || !video || !client) return undefined;
    const capture = new InputCapture(video, (message) => client.sendControl(message));
    capture.attach();
    return () => capture.detach();
  }, [phase, sendInput, client]);

  // The host's local input lock follows the button while live; outside "live" it is reset silently.
  useEffect(() => {
    if (!live) {
      setLockRemote(false);
      return;
    }
    const action = lockAction(phase, sendInput, lockRemote);
    if (action.turnOff) setLockRemote(false);
    else if (action.send) client?.setBlockRemoteInput(action.send.blocked);
  }, [lockRemote, sendInput, phase]);

  const canConnect = !busy && server !== '' && isValidDeviceId(deviceId) && password !== '';

  return (
    <div class="viewer">
      <div class="toolbar">
        <div class="fields">
          <ServerField value={server} disabled={busy} onChange={setServer} />
          <label>
            Cihaz ID
            <input
              type="text"
              value={device}
              placeholder="123 456 789"
              inputmode="numeric"
              disabled={busy}
              spellcheck={false}
              onInput={(e) => setDevice(e.currentTarget.value)}
            />
          </label>
          <label>
            Parola
            <input
              type="password"
              value={password}
              autocomplete="off"
              disabled={busy}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </label>
        </div>
        <BeaconStrip canvasRef={beaconRef} running={shown && busy} />
        <div class="actions">
          <button onClick={() => connect(server, deviceId, password)} disabled={!canConnect}>
            Bağlan
          </button>
          <button class="secondary" onClick={disconnect} disabled={!busy}>
            Bağlantıyı kes
          </button>
        </div>
      </div>
      {live && (
        <div class="session-controls">
          <label class="check">
            <input type="checkbox" checked={sendInput} onChange={(e) => setSendInput(e.currentTarget.checked)} />
            {SEND_INPUT_LABEL}
          </label>
          <button
            class={lockRemote ? undefined : 'secondary'}
            disabled={!sendInput}
            onClick={() => setLockRemote(!lockRemote)}
          >
            {lockRemote ? LOCK_ON_TEXT : LOCK_OFF_TEXT}
          </button>
          <span class="hint">{CAPTURE_HINT}</span>
        </div>
      )}
      <p class="status" data-phase={phase === 'error' ? 'error' : undefined}>
        {viewerStatusLine(phase, detail)}
      </p>
      {record && <StatsPanel record={record} />}
      <video ref={videoRef} class="screen" autoplay playsinline muted />
    </div>
  );
}
