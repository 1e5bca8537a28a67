// The host panel's status line.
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
  const text = HOST_STATUS_TEXT[status.state] ?? '';
  if (typeof detail === 'string' && detail !== '') {
    const shown = statusDetail(detail);
    return text === '' ? shown : `${text} ${shown}`;
  }
  return text;
}
