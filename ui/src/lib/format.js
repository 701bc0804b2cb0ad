// Texts and times the interface shows. DOM-free.

export function unreadBadgeText(count) {
  const n = Math.max(0, Math.trunc(Number(count) || 0));
  return n > 99 ? '99+' : String(n);
}

// The names a typing line shows (the composer writes them apart, each isolated), and what follows them.
export function typingNamesShown(names) {
  return names.slice(0, 3);
}

export function typingTail(names) {
  const others = names.length > 3 ? ' and others' : '';
  return `${others} ${names.length === 1 ? 'is' : 'are'} typing…`;
}

// "Room settings" for "room-settings", "Outbox" for "outbox".
export function viewTitle(view) {
  const spaced = view.replace(/-/gu, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function bylineTime(ms, locale) {
  if (!Number.isFinite(ms)) return '';
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }).format(new Date(ms));
}

export function hoverTime(ms, locale) {
  if (!Number.isFinite(ms)) return '';
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(ms));
}

export function dayText(ms, locale) {
  return new Intl.DateTimeFormat(locale, { weekday: 'long', month: 'long', day: 'numeric' }).format(new Date(ms));
}

export function sameLocalDay(a, b) {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

// The local part of a user ID: the text between its sigil and the first colon.
export function localPart(userId) {
  const text = String(userId ?? '');
  const colon = text.indexOf(':');
  return colon < 0 ? text.slice(1) : text.slice(1, colon);
}

export function hostName(homeserver) {
  try {
    return new URL(homeserver).hostname;
  } catch {
    return String(homeserver ?? '');
  }
}

export function avatarInitial(name) {
  const text = String(name ?? '').replace(/^@/u, '');
  const first = [...text][0] ?? '';
  return first.toUpperCase();
}
