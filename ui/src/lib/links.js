// Matrix permalinks, "matrix:" URIs and the trimming of addresses found in message text. DOM-free.

export const PERMALINK_BASE = 'https://matrix.to';
const PERMALINK_HOST = 'matrix.to';

export function messagePermalink(roomId, eventId) {
  return `${PERMALINK_BASE}/#/${encodeURIComponent(roomId)}/${encodeURIComponent(eventId)}`;
}

export function userPermalink(userId) {
  return `${PERMALINK_BASE}/#/${encodeURIComponent(userId)}`;
}

export function isPermalinkHost(host) {
  return host === PERMALINK_HOST;
}

function parseAbsolute(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

function decode(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return null;
  }
}

const IDENTIFIER = /^[@!#][^\s/:]+:[^\s/]+$/u;
const EVENT_ID = /^\$\S+$/u;
const SIGILS = { u: '@', r: '#', roomid: '!' };

function viaList(query) {
  const params = new URLSearchParams(query);
  return params
    .getAll('via')
    .filter((v) => v.length >= 1 && v.length <= 255 && !/[\s/@]/u.test(v))
    .slice(0, 10);
}

// Gives {userId}, {roomId, eventId?, via?} or null.
export function parseMatrixLink(text) {
  const url = parseAbsolute(text);
  if (!url || url.username || url.password) return null;
  let identifier;
  let eventId;
  let query;
  if (url.protocol === 'https:' && url.hostname === PERMALINK_HOST && url.port === '' && !/^https:\/\/[^/?#]*:\d*(?:[/?#]|$)/iu.test(text.trim())) {
    let fragment = url.hash.startsWith('#') ? url.hash.slice(1) : url.hash;
    if (fragment.startsWith('/')) fragment = fragment.slice(1);
    const cut = fragment.indexOf('?');
    const path = cut < 0 ? fragment : fragment.slice(0, cut);
    query = cut < 0 ? '' : fragment.slice(cut + 1);
    const parts = path.split('/').map(decode);
    if (parts.some((p) => p === null)) return null;
    identifier = parts[0];
    eventId = parts[1];
  } else if (url.protocol === 'matrix:') {
    const parts = url.pathname.split('/').map(decode);
    if (parts.some((p) => p === null) || parts.length < 2) return null;
    const sigil = SIGILS[parts[0]];
    identifier = (sigil ?? '') + parts[1];
    if (parts[2] === 'e' && parts.length > 3) eventId = '$' + parts[3];
    query = url.search;
  } else {
    return null;
  }
  if (!identifier || !IDENTIFIER.test(identifier)) return null;
  if (eventId !== undefined && eventId !== '' && !EVENT_ID.test(eventId)) return null;
  if (identifier.startsWith('@')) return { userId: identifier };
  const room = { roomId: identifier };
  if (eventId) room.eventId = eventId;
  const via = viaList(query);
  if (via.length) room.via = via;
  return room;
}

// Removes trailing sentence punctuation and unbalanced closing parentheses; null when what is
// left is no absolute address with a host and without credentials.
export function trimLinkCandidate(text) {
  let t = text.replace(/[.,!?:;]+$/u, '');
  const count = (c) => t.split(c).length - 1;
  while (t.endsWith(')') && count(')') > count('(')) t = t.slice(0, -1);
  const url = parseAbsolute(t);
  if (!url || !url.hostname || url.username || url.password) return null;
  return t;
}

const RUN_START = /https?:\/\//giu;
// eslint-disable-next-line no-control-regex
const RUN_BODY = /^[^\s<>"\u0000-\u001f]*/u;

// The longest beginning of `text` (which starts with a scheme) that can be an address.
export function linkRunAt(text) {
  if (!/^https?:\/\//iu.test(text)) return '';
  return RUN_BODY.exec(text)[0];
}

// Splits plain text into pieces: {text} and {href, text} for each valid address run.
export function splitLinks(text) {
  const pieces = [];
  let last = 0;
  RUN_START.lastIndex = 0;
  let match;
  while ((match = RUN_START.exec(text))) {
    const start = match.index;
    const run = linkRunAt(text.slice(start));
    const trimmed = trimLinkCandidate(run);
    if (trimmed) {
      if (start > last) pieces.push({ text: text.slice(last, start) });
      pieces.push({ href: trimmed, text: trimmed });
      last = start + trimmed.length;
    }
    RUN_START.lastIndex = start + Math.max(run.length, 1);
  }
  if (last < text.length) pieces.push({ text: text.slice(last) });
  return pieces;
}

// The addresses that get link cards, from a message's link targets in document order: https only, no
// Matrix permalinks, each address once, at most three.
export const MAX_LINK_CARDS = 3;

export function linkCardUrls(hrefs) {
  const chosen = [];
  for (const href of hrefs) {
    const url = parseAbsolute(href);
    if (!url || url.protocol !== 'https:' || !url.hostname || isPermalinkHost(url.hostname)) continue;
    if (chosen.includes(url.href)) continue;
    chosen.push(url.href);
    if (chosen.length === MAX_LINK_CARDS) break;
  }
  return chosen;
}

// The host name of an address, or empty when it is none.
export function hostOf(text) {
  return parseAbsolute(text)?.hostname ?? '';
}

// The address a link really goes to, as the URL parser writes it (controls and spaces
// percent-encoded, the host in its ASCII form), when its shown text is anything else; null when the
// text is that address or the target is no absolute address.
export function hiddenTarget(href, shownText) {
  const url = typeof href === 'string' ? parseAbsolute(href) : null;
  if (!url) return null;
  return url.href === shownText || url.href === `${shownText}/` ? null : url.href;
}

// Whether a text is an https address with a host: the only kind a card may hand to a frame.
export function isHttpsAddress(text) {
  const url = typeof text === 'string' ? parseAbsolute(text) : null;
  return Boolean(url && url.protocol === 'https:' && url.hostname);
}
