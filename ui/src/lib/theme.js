// Themes: the five built-in palettes, applying a theme to the document, and the checks the page
// makes on colours it previews or imports.

export const THEME_FILE = 'theme.json';

export const COLOUR_NAMES = [
  'base', 'sidebar', 'chat', 'surface', 'input', 'hover', 'selected', 'border',
  'text', 'muted', 'accent', 'accent-hover', 'accent-light', 'link',
];

const rows = {
  //               Tovan      Midnight   Forest     Rose       Light
  base:           ['#17191f', '#0a101a', '#101b18', '#20161e', '#e8eaf1'],
  sidebar:        ['#20222a', '#101a2a', '#16251f', '#2a1e28', '#f1f2f8'],
  chat:           ['#282b34', '#142035', '#1c2d26', '#342531', '#ffffff'],
  surface:        ['#30343f', '#1b2b44', '#263a30', '#41313e', '#edf0f7'],
  input:          ['#1c1f27', '#0e1727', '#12231c', '#251b24', '#e4e8f2'],
  hover:          ['#363b49', '#233b56', '#304b3c', '#50394b', '#dce1ed'],
  selected:       ['#3b3f52', '#28436b', '#355e46', '#60435b', '#d6d9f4'],
  border:         ['#383c47', '#293d56', '#365244', '#574253', '#cdd3e0'],
  text:           ['#eef0f6', '#e6f2ff', '#e6f2e9', '#f8ebf4', '#23283a'],
  muted:          ['#9aa3b7', '#96b2cc', '#9cb5a4', '#c1a5b8', '#63718b'],
  accent:         ['#8670e8', '#4085c9', '#4d9b6a', '#bd77a7', '#6855bd'],
  'accent-hover': ['#9580f4', '#589bdc', '#60af7c', '#cf8bbb', '#7e67d2'],
  'accent-light': ['#b4a5ff', '#8dc7ff', '#94d6aa', '#edb4da', '#5e46ae'],
  link:           ['#9cbcff', '#92ccff', '#aadab4', '#e9b7eb', '#305eb7'],
};

export const THEME_NAMES = ['Tovan', 'Midnight', 'Forest', 'Rose', 'Light'];

// Each built-in theme's colours, in palette order.
export const PALETTES = Object.fromEntries(
  THEME_NAMES.map((name, column) => [name, Object.fromEntries(COLOUR_NAMES.map((colour) => [colour, rows[colour][column]]))]),
);

const COLOUR_NAME = /^[a-z-]+$/;
const COLOUR = /^#(?:[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
const FONT = /^[A-Za-z0-9 -]{1,100}$/;

// The desktop's interface font as the host names it, else GNOME's.
export function desktopFontFamily() {
  const named = globalThis.__tovanInterfaceFont;
  return typeof named === 'string' && FONT.test(named) ? named : 'Cantarell';
}

export const DEFAULT_THEME = { version: 1, name: 'Tovan', fontFamily: desktopFontFamily(), interfaceScale: 1, cornerScale: 1 };

export const isColour = (value) => typeof value === 'string' && COLOUR.test(value);
export const isColourName = (name) => typeof name === 'string' && COLOUR_NAME.test(name);

const root = () => document.documentElement;

// Sets each acceptable colour variable; anything else is skipped.
export function previewColours(variables) {
  for (const [name, value] of Object.entries(variables ?? {})) {
    if (isColourName(name) && isColour(String(value))) root().style.setProperty(`--${name}`, String(value));
  }
}

// Applies a theme (null: none) to the root element; never fails, invalid entries change nothing.
export function applyTheme(theme) {
  const t = theme && typeof theme === 'object' && !Array.isArray(theme) ? theme : {};
  const style = root().style;
  for (const name of Array.from(style).filter((property) => property.startsWith('--'))) style.removeProperty(name);
  const variables = t.variables && typeof t.variables === 'object' && !Array.isArray(t.variables) ? t.variables : {};
  previewColours(variables);
  const scale = Number(t.interfaceScale ?? 1);
  const corners = Number(t.cornerScale ?? 1);
  if (Number.isFinite(scale) && scale >= 0.8 && scale <= 1.4) style.zoom = String(scale);
  if (Number.isFinite(corners) && corners >= 0 && corners <= 2) style.setProperty('--corner-scale', String(corners));
  if (typeof t.fontFamily === 'string' && FONT.test(t.fontFamily)) {
    // Only the family: the style sheet's stack goes on with the Linux fonts, then the generic one.
    style.setProperty('--font-family', `"${t.fontFamily}"`);
  }
  style.colorScheme = t.name === 'Light' ? 'light' : 'dark';
}

// The colours an import may carry: at most 100, names of a-z and "-", values #rrggbb.
export function importedTheme(text) {
  const parsed = JSON.parse(text);
  const variables = parsed?.variables;
  const plain = variables && typeof variables === 'object' && !Array.isArray(variables);
  const entries = plain ? Object.entries(variables) : [];
  if (!plain || entries.length > 100 || !entries.every(([name, value]) => isColourName(name) && /^#[0-9a-fA-F]{6}$/.test(String(value)))) {
    throw new Error('Use a valid theme with colour variables');
  }
  return parsed;
}

// Colour and opacity of a colour text; `legacy` reads nine characters as #aarrggbb.
export function splitColour(value, legacy = false) {
  const used = isColour(value) ? value : '#8670e8';
  if (used.length === 7) return { colour: used, opacity: 1 };
  if (legacy) return { colour: `#${used.slice(3)}`, opacity: parseInt(used.slice(1, 3), 16) / 255 };
  return { colour: used.slice(0, 7), opacity: parseInt(used.slice(7), 16) / 255 };
}

export function joinColour(colour, opacity, legacy = false) {
  if (opacity >= 1) return colour;
  const alpha = Math.round(opacity * 255).toString(16).padStart(2, '0');
  return legacy ? `#${alpha}${colour.slice(1)}` : `${colour}${alpha}`;
}
