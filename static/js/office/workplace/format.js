// Small formatting helpers of the workplace.

const pad = (n) => String(n).padStart(2, '0');

// The server writes message times as its own wall-clock text without a zone;
// its RFC 3339 times carry the offset, which is learnt from them.
let serverOffsetMinutes = null;

export function learnServerOffset(rfc3339) {
  const text = String(rfc3339 || '');
  if (text.startsWith('0001-')) return;
  const m = /([+-])(\d\d):(\d\d)$/.exec(text);
  if (m) serverOffsetMinutes = (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
  else if (/T.*Z$/.test(text)) serverOffsetMinutes = 0;
}

// "YYYY-MM-DD hh:mm:ss" (the server's texts) and RFC 3339 as Dates.
export function parseTime(value) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(String(value || ''));
  if (m && serverOffsetMinutes !== null) return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) - serverOffsetMinutes * 60000);
  if (m) return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? new Date() : d;
}

export const clock = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;
export const sameDay = (a, b) => a.toDateString() === b.toDateString();

// hh:mm today, "yesterday", else MM-DD.
export function shortTime(d, t) {
  const now = new Date();
  if (sameDay(d, now)) return clock(d);
  const y = new Date(now);
  y.setDate(now.getDate() - 1);
  if (sameDay(d, y)) return t('yesterday');
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function dayLabel(d, t) {
  const now = new Date();
  if (sameDay(d, now)) return t('today');
  const y = new Date(now);
  y.setDate(now.getDate() - 1);
  if (sameDay(d, y)) return t('yesterday');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export const fullTime = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock(d)}`;

// The host of a referring page, or '' when it is not a web address.
export function hostOf(refer) {
  try {
    const u = new URL(String(refer || ''));
    return /^https?:$/.test(u.protocol) ? u.host : '';
  } catch {
    return '';
  }
}

// The `extra` of a visitor (Base64 of UTF-8 JSON from the embedding site) as
// text: "key: value" lines when it is a JSON object, else as decoded.
export function decodeExtra(extra) {
  if (!extra) return '';
  let text;
  try {
    const bytes = Uint8Array.from(atob(String(extra).replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    text = new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  } catch {
    return String(extra);
  }
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      return Object.entries(value).filter(([, v]) => v !== '' && v !== null).map(([k, v]) => `${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`).join('\n');
    }
  } catch {
    // not JSON: shown as it came
  }
  return text;
}

// The server gives a visitor without a picture of its own the phone picture
// or the computer picture, after the browser it came with.
export function deviceOf(avatarPath) {
  if (avatarPath === '/static/images/1.png') return 'devicePhone';
  if (avatarPath === '/static/images/2.png') return 'deviceComputer';
  return '';
}
