import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from './shell.js';
import { formatDeviceId } from './deviceId.js';
import { hostStatusLine, shownPassword, viewerWatchingAfter } from './hostStatus.js';
import { ServerField } from './ServerField.jsx';

const BLOCK_INPUT_HINT =
  'Karşı taraf, oturum boyunca bu bilgisayarın yerel klavye ve faresini geçici olarak kilitleyebilir. ' +
  'Kilit, bağlantı bitince otomatik açılır.';

export function HostPanel({ defaultServer, autoStart }) {
  const [server, setServer] = useState(defaultServer);
  const [allowBlockInput, setAllowBlockInput] = useState(false);
  const [status, setStatus] = useState(null);
  const [deviceId, setDeviceId] = useState(null);
  const [password, setPassword] = useState(null);
  const [viewerWatching, setViewerWatching] = useState(false);
  const [starting, setStarting] = useState(false);
  const [copied, setCopied] = useState(false);
  const autoStarted = useRef(false);
  const copyTimer = useRef(null);

  const running = starting || (status !== null && status.state !== 'stopped' && status.state !== 'error');

  useEffect(() => {
    let unlisten = null;
    let gone = false;
    listen('host-status', (payload) => {
      const state = payload?.state;
      const detail = payload?.detail ?? null;
      setStarting(false);
      if (state === 'password') {
        setPassword(detail);
        return;
      }
      setStatus({ state, detail });
      if (state === 'online') setDeviceId(detail);
      setViewerWatching((watching) => viewerWatchingAfter(state, watching));
      if (state === 'stopped' || state === 'error') {
        setDeviceId(null);
        setPassword(null);
      }
    })
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch(() => {});
    return () => {
      gone = true;
      if (unlisten) unlisten();
      clearTimeout(copyTimer.current);
    };
  }, []);

  const start = () => {
    setStarting(true);
    setStatus(null);
    invoke('host_start', { server, allowBlockInput }).catch((error) => {
      setStarting(false);
      setStatus({ state: 'error', detail: String(error) });
    });
  };

  useEffect(() => {
    if (autoStart && !autoStarted.current) {
      autoStarted.current = true;
      start();
    }
  }, []);

  const stop = () => invoke('host_stop').catch(() => {});
  const newPassword = () => invoke('host_new_password').catch(() => {});
  const disconnectViewer = () => invoke('host_disconnect_viewer').catch(() => {});
  const copy = () => {
    if (deviceId === null) return;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(deviceId))
      .catch(() => {});
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), 1500);
  };

  return (
    <div>
      <div class="toolbar">
        <div class="fields">
          <ServerField value={server} disabled={running} onChange={setServer} />
          <label class="check" title={BLOCK_INPUT_HINT}>
            <input
              type="checkbox"
              checked={allowBlockInput}
              disabled={running}
              onChange={(e) => setAllowBlockInput(e.currentTarget.checked)}
            />
            Karşı tarafın klavye/faremi kilitlemesine izin ver
          </label>
        </div>
        <div class="actions">
          <button onClick={start} disabled={running || server === ''}>
            Paylaşımı başlat
          </button>
          <button class="secondary" onClick={stop} disabled={!running}>
            Durdur
          </button>
        </div>
      </div>
      <p class="status" data-phase={status?.state === 'error' ? 'error' : undefined}>
        {hostStatusLine(starting, status)}
      </p>
      {deviceId !== null && (
        <div class="credentials">
          <div class="credential">
            <span class="credential-label">Bu cihazın ID'si</span>
            <span class="credential-value">{formatDeviceId(deviceId)}</span>
            <button class="secondary" onClick={copy}>
              {copied ? 'Kopyalandı' : 'Kopyala'}
            </button>
          </div>
          <div class="credential">
            <span class="credential-label">Tek kullanımlık parola</span>
            <span class="credential-value">{shownPassword(password, viewerWatching)}</span>
            <button class="secondary" onClick={newPassword}>
              Yeni parola
            </button>
          </div>
          {viewerWatching && (
            <div class="credential">
              <span class="credential-label">Ekranınızı biri izliyor</span>
              <span class="credential-value" />
              <button onClick={disconnectViewer}>Bağlantıyı kes</button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
