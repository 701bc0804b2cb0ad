// The picker's lists: catalog filters, pack images and the most used emoji.
import { isMxcUri } from './mxc.js';

export const CATEGORIES = ['people', 'nature', 'foods', 'places', 'activity', 'objects', 'symbols', 'flags'];
export const TONES = [
  [-1, 'All tones'],
  [0, 'Default tone'],
  [1, 'Light'],
  [2, 'Medium-light'],
  [3, 'Medium'],
  [4, 'Medium-dark'],
  [5, 'Dark'],
];
export const CATALOG_STEP = 128;
export const PACK_STEP = 24;

const SKIN_TONES = /[\u{1F3FB}-\u{1F3FF}]/gu;
const withoutSelector = (text) => String(text).replace(/\uFE0F/gu, '');

// A shortcode typed between colons finds what it finds without them.
export function matches(text, search) {
  const wanted = String(search ?? '').toLowerCase().replace(/:/gu, '');
  return String(text ?? '').toLowerCase().includes(wanted);
}

const entryText = (e) => [e.label, ...(e.tags ?? []), ...(e.shortcodes ?? []), e.unicode].join(' ');

// The bases of toned entries, compared without U+FE0F: the catalog keeps some bases with it and their toned forms without.
export function tonedBases(entries) {
  const bases = new Set();
  for (const e of entries) if (e.tones?.length) bases.add(withoutSelector(e.unicode.replace(SKIN_TONES, '')));
  return bases;
}

function passesTone(entry, tone, bases) {
  if (tone === -1) return true;
  const tones = entry.tones ?? [];
  if (tone === 0) return tones.length === 0;
  if (tones.length) return tones.every((t) => t === tone);
  return !bases.has(withoutSelector(entry.unicode));
}

export function catalogMatches(entries, { category = 'all', search = '', tone = 0 }, bases = tonedBases(entries)) {
  return entries.filter((e) => (category === 'all' || e.category === category) && matches(entryText(e), search) && passesTone(e, tone, bases));
}

const usable = (image, stickers) => Boolean(image && typeof image === 'object' && (stickers ? image.sticker === true : image.emoticon === true));

// Images of the packs, in list order, usable in the mode and matching the search.
export function packMatches(packs, stickers, search) {
  const found = [];
  for (const pack of Array.isArray(packs) ? packs : []) {
    for (const image of Array.isArray(pack?.images) ? pack.images : []) {
      if (!usable(image, stickers)) continue;
      if (matches([text(image.body), text(image.shortcode), text(pack.name)].join(' '), search)) found.push({ image, pack });
    }
  }
  return found;
}

export function text(value) {
  return typeof value === 'string' ? value : '';
}

// A picture the picker may load: only Matrix media, through the custom-image cache.
export function imageUri(image) {
  return isMxcUri(image?.mxcUri) ? image.mxcUri : '';
}

export function usageOrder(usage) {
  const records = usage && typeof usage === 'object' ? Object.entries(usage) : [];
  const number = (v) => (Number.isFinite(v) ? v : 0);
  return records
    .sort(([, a], [, b]) => number(b?.count) - number(a?.count) || number(b?.lastUsed) - number(a?.lastUsed))
    .slice(0, 8);
}

// "Frequently used": the eight most used keys, each as a catalog entry or a pack image.
export function frequentlyUsed(usage, entries, shownImages, search) {
  const byEmoji = new Map();
  for (const e of entries) if (!byEmoji.has(withoutSelector(e.unicode))) byEmoji.set(withoutSelector(e.unicode), e);
  const found = [];
  for (const [key, record] of usageOrder(usage)) {
    const entry = byEmoji.get(withoutSelector(key)) ?? null;
    let image = null;
    let pack = null;
    if (record?.image && typeof record.image === 'object') {
      image = record.image;
      pack = record.pack && typeof record.pack === 'object' ? record.pack : null;
    } else {
      const hit = shownImages.find(({ image: i }) => `:${text(i.shortcode)}:` === key || i.mxcUri === key);
      if (hit) ({ image, pack } = hit);
    }
    if (entry) {
      if (matches(entry.label, search)) found.push({ key, entry, image, pack });
    } else if (image) {
      found.push({ key, entry: null, image, pack });
    }
  }
  return found;
}
