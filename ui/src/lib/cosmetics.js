// Profile cosmetics as the interface draws them. DOM-free.
import { safeColour, safeFrame } from './colour.js';

export const COSMETIC_DEFAULTS = Object.freeze({
  version: 1,
  nameColour: null,
  bannerStart: '#5865f2',
  bannerEnd: '#9b59d0',
  frame: 'none',
  bio: '',
  bannerMxcUri: null,
});

export const CUSTOM_NAME_COLOUR = '#b4a5ff';

// Stored colours carry their opacity first (#aarrggbb); CSS wants it last.
export function cssColour(value) {
  return typeof value === 'string' && value.length === 9 && value.startsWith('#') ? `#${value.slice(3)}${value.slice(1, 3)}` : value;
}

// What may be drawn of a record that came from someone else: checked colours and frame, defaults in
// place of anything else, before any of it reaches a style or a class.
export function drawnCosmetics(record) {
  const plain = record && typeof record === 'object' && !Array.isArray(record) ? record : {};
  return {
    nameColour: safeColour(plain.nameColour, '') || null,
    bannerStart: safeColour(plain.bannerStart, COSMETIC_DEFAULTS.bannerStart),
    bannerEnd: safeColour(plain.bannerEnd, COSMETIC_DEFAULTS.bannerEnd),
    frame: safeFrame(plain.frame),
    bio: typeof plain.bio === 'string' ? plain.bio : '',
    bannerMxcUri: typeof plain.bannerMxcUri === 'string' && plain.bannerMxcUri.startsWith('mxc://') ? plain.bannerMxcUri : null,
  };
}

export const bannerGradient = (start, end) => `linear-gradient(120deg, ${start}, ${end})`;

// The crop position after a drag: moving right shows more of the picture's left side.
export function draggedCrop(start, travel, area, picture, zoom) {
  const scale = Math.max(area.width / picture.width, area.height / picture.height) * zoom;
  const spareWidth = Math.max(0, picture.width * scale - area.width);
  const spareHeight = Math.max(0, picture.height * scale - area.height);
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return {
    x: spareWidth > 0 ? clamp(start.x - travel.x / spareWidth) : start.x,
    y: spareHeight > 0 ? clamp(start.y - travel.y / spareHeight) : start.y,
  };
}
