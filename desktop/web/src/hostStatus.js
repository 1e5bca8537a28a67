// The host panel's status line.
import { lookup } from './viewerText.js';
import { statusDetail } from './statusText.js';

export const HOST_STATUS_TEXT = {
  online: "Paylaşıma hazır. Bağlanacak kişiye aşağıdaki ID'yi ve parolayı verin.",
  waiting: 'Paylaşıma hazır. İzleyicinin bağlanması bekleniyor…',
  viewer_joined: "Biri bu ID'ye bağlandı; parola doğrulanıyor…",
  viewer_authenticated: 'Parola doğrulandı, bağlantı kuruluyor…',
  auth_failed: 'Bağlanmaya çalışan kişi yanlış parola girdi.',
  locked_out: 'Çok fazla hatalı deneme yapıldı. Yeni denemeler bir süre reddedilecek; parola yenilendi.',
  answered: 'Ekranınız paylaşılıyor. Parola bir sonraki bağlantı için yenilendi.',
  session_failed: 'İzleyiciye bağlanılamadı.',
  stopped: 'Paylaşım durduruldu.',
  error: 'Hata.',
};

// The status line's text for the panel's state.
export function hostStatusLine(starting, status) {
  if (starting) return 'Sunucuya bağlanıyor…';
  if (!status) return 'Sunucu adresini girip paylaşımı başlatın.';
  const detail = status.state === 'online' ? null : status.detail;
  const text = lookup(HOST_STATUS_TEXT, status.state) ?? '';
  if (typeof detail === 'string' && detail !== '') {
    const shown = statusDetail(detail);
    return text === '' ? shown : `${text} ${shown}`;
  }
  return text;
}

// Whether a viewer is being streamed to after a host event, given whether one was before. The session
// starts with "answered". It ends when the viewer leaves or is sent away ("waiting"), when hosting ends
// ("stopped", "error") or starts afresh ("online"), when a new offer could not be answered
// ("session_failed", the host ended the old session before trying), and when a new handshake got as far as
// a result ("viewer_authenticated", "auth_failed", "locked_out": the host ends the session when a handshake
// starts). "viewer_joined" alone ends nothing: the host keeps streaming until the server or the viewer
// says the viewer has gone. "password" changes nothing.
const SESSION_ENDING_STATES = new Set([
  'waiting',
  'stopped',
  'error',
  'online',
  'session_failed',
  'viewer_authenticated',
  'auth_failed',
  'locked_out',
]);

export function viewerWatchingAfter(state, watching) {
  if (state === 'answered') return true;
  return SESSION_ENDING_STATES.has(state) ? false : watching;
}

// What the password row shows. While a viewer is streamed to, the host's screen is in their picture, and
// with it the password the next connection will need: then the row shows a fixed mask, whatever the
// password is.
export const PASSWORD_MASK = '••••••';

export function shownPassword(password, watching) {
  if (watching) return PASSWORD_MASK;
  return password ?? '…';
}
