// The viewer's texts: phases, server error codes, the host's rejection reasons and the client's own details.
import { statusDetail } from './statusText.js';

export const VIEWER_STATUS_TEXT = {
  connecting: 'Sunucuya bağlanıyor…',
  waiting: 'Sunucuya bağlandı. Cihaz bekleniyor…',
  authenticating: 'Parola doğrulanıyor…',
  negotiating: 'Parola doğrulandı, bağlantı kuruluyor…',
  live: 'Canlı.',
  closed: 'Bağlantı kapalı.',
  error: 'Hata.',
};

export const SERVER_ERROR_TEXT = {
  device_offline: 'Cihaz çevrim dışı ya da bu ID ile kayıtlı bir cihaz yok.',
  device_busy: 'Bu cihaza şu an başka biri bağlı.',
  bad_hello: 'Sunucu isteği reddetti.',
};

export const REJECT_REASON_TEXT = {
  wrong_password: 'Parola yanlış.',
  too_many_attempts: 'Çok fazla hatalı deneme yapıldı. Birkaç dakika sonra, cihazdaki yeni parolayla tekrar deneyin.',
  protocol: 'Cihaz bağlantıyı reddetti.',
};

export const NO_WEBRTC_TEXT = 'Bu WebView WebRTC desteklemiyor.';
export const SERVER_UNREACHABLE_TEXT = 'Sunucuya bağlanılamadı: ';
export const SERVER_CLOSED_TEXT = 'Sunucu bağlantısı kapandı.';
export const DEVICE_LEFT_TEXT = 'Cihaz bağlantısı koptu.';
// The device came back after a session: it has renewed its one-time password since.
export const PASSWORD_CHANGED_TEXT =
  'Cihazın parolası değişti. Cihazda görünen yeni parolayı girip yeniden bağlanın.';
export const BAD_ANSWER_TEXT =
  'Güvenlik doğrulaması başarısız: cevap, parolayı bilen cihazdan gelmiyor. Bağlantı kesildi.';
export const HANGUP_TEXT = 'Cihaz bağlantıyı kapattı.';
export const HANGUP_REASON_TEXT = 'Cihaz bağlantıyı kapattı: ';
// A hang-up before the key exchange has completed: nothing shows the device sent it, so its reason is left out.
export const SERVER_HANGUP_TEXT = 'Bağlantı sunucu üzerinden kapatıldı; cihaz henüz doğrulanmamıştı.';
export const OVERSIZED_MESSAGE_TEXT = 'Sunucudan çok büyük bir ileti geldi; bağlantı kesildi.';
export const ICE_FAILED_TEXT = 'Bağlantı kurulamadı (ICE başarısız).';
export const VIEWER_IDLE_TEXT = "Karşı cihazın ekranında görünen ID'yi ve parolayı girip Bağlan'a basın.";

// Own-property lookup, so that a code such as "constructor" or "__proto__" finds nothing.
export function lookup(table, key) {
  return typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : null;
}

// The text of an "error" message from the server: the table's entry for its code, else its own message.
export function serverErrorText(message) {
  const known = lookup(SERVER_ERROR_TEXT, message?.code);
  if (known !== null) return known;
  return typeof message?.message === 'string' ? message.message : '';
}

// The detail of a hang-up, with its reason when there is one.
export function hangupText(reason) {
  return typeof reason === 'string' && reason !== '' ? HANGUP_REASON_TEXT + reason : HANGUP_TEXT;
}

// The viewer's status line for a phase (null before the first connect) and its detail.
export function viewerStatusLine(phase, detail) {
  if (phase === null || phase === undefined) return VIEWER_IDLE_TEXT;
  const text = lookup(VIEWER_STATUS_TEXT, phase) ?? '';
  return typeof detail === 'string' && detail !== '' ? `${text} ${statusDetail(detail)}` : text;
}
