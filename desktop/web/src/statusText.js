// Details in a status line come from outside too (the server's error messages, a hang-up's reason, the
// native side's error chains that quote the server): each is cut to what a status line can hold.

// In UTF-16 units: two or three lines of the narrowest window, and more than any text of our own needs.
export const STATUS_DETAIL_MAX = 200;

// The text itself when short enough, else its start (never half a surrogate pair) and "…".
export function statusDetail(text) {
  if (text.length <= STATUS_DETAIL_MAX) return text;
  let end = STATUS_DETAIL_MAX;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}…`;
}
