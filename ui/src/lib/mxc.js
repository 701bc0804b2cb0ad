// The one test of a Matrix content URI, the same as the native side's: "mxc://", a
// server name, "/" and a media ID of ASCII letters, digits, "_" and "-". Nothing is
// decoded or case-folded, no part may be a dot segment, and the whole is at most
// 2,048 bytes (every accepted character is one byte).
const MAX_LENGTH = 2048;
const MEDIA_ID = /^[A-Za-z0-9_-]+$/;
const DNS_NAME = /^[A-Za-z0-9.-]{1,255}$/;
const IPV6_CHARS = /^[0-9A-Fa-f:.]{2,45}$/;

function isPort(text) {
  return /^[0-9]{1,5}$/.test(text) && Number(text) <= 65535;
}

function isIpv6(text) {
  if (!IPV6_CHARS.test(text)) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

function isServerName(text) {
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    if (close < 0 || !isIpv6(text.slice(1, close))) return false;
    const rest = text.slice(close + 1);
    return rest === '' || (rest.startsWith(':') && isPort(rest.slice(1)));
  }
  const colon = text.indexOf(':');
  const host = colon < 0 ? text : text.slice(0, colon);
  if (colon >= 0 && !isPort(text.slice(colon + 1))) return false;
  return DNS_NAME.test(host) && !/^\.+$/.test(host);
}

export function isMxcUri(text) {
  if (typeof text !== 'string' || text.length > MAX_LENGTH || !text.startsWith('mxc://')) return false;
  const slash = text.indexOf('/', 6);
  if (slash < 0) return false;
  return isServerName(text.slice(6, slash)) && MEDIA_ID.test(text.slice(slash + 1));
}
