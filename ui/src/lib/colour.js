// Colours of avatars and the checks on colours and frames that come from other people. DOM-free.

export function avatarColour(text) {
  let hash = 2166136261;
  for (const ch of String(text ?? '')) {
    hash ^= ch.codePointAt(0);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `hsl(${hash % 360} 50% 32%)`;
}

const HEX_COLOUR = /^#(?:[0-9a-f]{6}|[0-9a-f]{8})$/iu;
const FRAMES = new Set(['none', 'ring', 'double']);

// A colour from outside is used only in the form "#rrggbb" or "#rrggbbaa".
export function safeColour(value, fallback = '') {
  return typeof value === 'string' && HEX_COLOUR.test(value) ? value : fallback;
}

export function safeFrame(value) {
  return typeof value === 'string' && FRAMES.has(value) ? value : 'none';
}
