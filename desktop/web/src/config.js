// The page's settings: its tabs and the development autostart.

// The public signalling server; the development autostart may name another.
export const DEFAULT_SERVER = 'wss://signal.nimbrolan.com';

export const TABS = [
  { key: 'host', label: 'Ekranımı paylaş' },
  { key: 'view', label: 'Bağlan' },
  { key: 'selfview', label: 'Test' },
];

const AUTOSTART_MODES = ['host', 'view', 'selfview'];

// The page's settings from the development autostart answer (null when there is none).
export function configFromAutostart(answer) {
  const mode = answer && AUTOSTART_MODES.includes(answer.mode) ? answer.mode : null;
  return {
    tab: mode ?? 'host',
    autostart: mode,
    server: answer?.server ?? DEFAULT_SERVER,
    device: answer?.device ?? '',
    password: answer?.password ?? '',
  };
}
