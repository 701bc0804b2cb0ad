// Builds the emoji catalog (public/emoji-catalog.json) and one 72 × 72 PNG per entry (public/emoji/<assetKey>.png).
// The outputs are committed; run this only to move to a newer emoji set:
//   npm install --no-save --prefix DIR emojibase-data@17.0.0 openmoji@17.0.0
//   node scripts/make-emoji.mjs DIR/node_modules
// It needs rsvg-convert (Debian's librsvg2-bin) to rasterise the pictures and optipng (Debian's optipng)
// to store them smaller without changing a pixel.
import { readFileSync, writeFileSync, mkdirSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const modules = process.argv[2];
if (!modules) {
  console.error('usage: node scripts/make-emoji.mjs <node_modules holding emojibase-data and openmoji>');
  process.exit(2);
}
const data = JSON.parse(readFileSync(join(modules, 'emojibase-data/en/data.json'), 'utf8'));
const shortcodeTable = JSON.parse(readFileSync(join(modules, 'emojibase-data/en/shortcodes/emojibase.json'), 'utf8'));
const openmoji = JSON.parse(readFileSync(join(modules, 'openmoji/package.json'), 'utf8'));
const svgFolder = join(modules, 'openmoji/color/svg');

// Emojibase groups by number; the component group (skin tones and hair parts) is left out, and the
// regional indicators, which carry no group, stand under symbols.
const CATEGORY_OF_GROUP = ['people', 'people', null, 'nature', 'foods', 'places', 'activity', 'objects', 'symbols', 'flags'];
const CATEGORIES = ['people', 'nature', 'foods', 'places', 'activity', 'objects', 'symbols', 'flags'];
const TONE_OF = new Map([[0x1f3fb, 1], [0x1f3fc, 2], [0x1f3fd, 3], [0x1f3fe, 4], [0x1f3ff, 5]]);

const codePoints = (text) => [...text].map((c) => c.codePointAt(0));
export const assetKeyOf = (text) =>
  codePoints(text)
    .filter((cp) => cp !== 0xfe0f)
    .map((cp) => cp.toString(16))
    .join('-');
const tonesOf = (text) => [...new Set(codePoints(text).filter((cp) => TONE_OF.has(cp)).map((cp) => TONE_OF.get(cp)))];

function shortcodesOf(hexcode) {
  const value = shortcodeTable[hexcode];
  const list = Array.isArray(value) ? value : value ? [value] : [];
  return list.slice(0, 3);
}

function toEntry(item, category, toned) {
  const shortcodes = toned ? [item.label.toLowerCase().replace(/ /gu, '_')] : shortcodesOf(item.hexcode);
  return {
    unicode: item.emoji,
    label: item.label,
    category,
    assetKey: assetKeyOf(item.emoji),
    tags: item.tags ?? [],
    shortcodes,
    tones: tonesOf(item.emoji),
  };
}

const entries = [];
for (const item of data) {
  const category = item.group === undefined ? 'symbols' : CATEGORY_OF_GROUP[item.group];
  if (!category) continue;
  const order = item.order ?? Number.MAX_SAFE_INTEGER;
  entries.push({ rank: CATEGORIES.indexOf(category), order, sub: 0, entry: toEntry(item, category, false) });
  (item.skins ?? []).forEach((skin, index) => {
    entries.push({ rank: CATEGORIES.indexOf(category), order, sub: index + 1, entry: toEntry({ ...skin, tags: item.tags }, category, true) });
  });
}
entries.sort((a, b) => a.rank - b.rank || a.order - b.order || a.sub - b.sub);
const catalog = {
  unicodeVersion: '17.0',
  // The pictures are OpenMoji's; the key keeps its name, the value is that set's version.
  twemojiVersion: openmoji.version,
  entries: entries.map((e) => e.entry),
};

// OpenMoji names its files by upper-case code points, with U+FE0F in some names and not in others.
const svgByKey = new Map();
for (const name of readdirSync(svgFolder)) {
  if (!name.endsWith('.svg')) continue;
  const key = name
    .slice(0, -4)
    .split('-')
    .map((hex) => parseInt(hex, 16))
    .filter((cp) => cp !== 0xfe0f)
    .map((cp) => cp.toString(16))
    .join('-');
  if (!svgByKey.has(key) || !name.includes('FE0F')) svgByKey.set(key, join(svgFolder, name));
}
const missing = catalog.entries.filter((e) => !svgByKey.has(e.assetKey));
if (missing.length) {
  console.error(`make-emoji: no picture for ${missing.map((e) => e.label).join(', ')}`);
  process.exit(1);
}

const outFolder = join(root, 'public', 'emoji');
rmSync(outFolder, { recursive: true, force: true });
mkdirSync(outFolder, { recursive: true });
writeFileSync(join(root, 'public', 'emoji-catalog.json'), `${JSON.stringify(catalog)}\n`);

function rasterise(entry) {
  return new Promise((resolve, reject) => {
    const out = join(outFolder, `${entry.assetKey}.png`);
    const child = spawn('rsvg-convert', ['-w', '72', '-h', '72', '-f', 'png', '-o', out, svgByKey.get(entry.assetKey)], { stdio: 'inherit' });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code !== 0 || !existsSync(out)) return reject(new Error(`rsvg-convert failed for ${entry.assetKey}`));
      const shrink = spawn('optipng', ['-quiet', '-o2', '-strip', 'all', out], { stdio: 'inherit' });
      shrink.on('error', reject);
      shrink.on('exit', (status) => (status === 0 ? resolve() : reject(new Error(`optipng failed for ${entry.assetKey}`))));
    });
  });
}

const queue = [...catalog.entries];
await Promise.all(
  Array.from({ length: availableParallelism() }, async () => {
    while (queue.length) await rasterise(queue.shift());
  }),
);

writeFileSync(
  join(root, 'public', 'emoji-license.txt'),
  `Emoji pictures: OpenMoji ${openmoji.version} – the open-source emoji and icon project (https://openmoji.org).\n` +
    'License: CC BY-SA 4.0 (https://creativecommons.org/licenses/by-sa/4.0/).\n' +
    'The pictures were rasterised to 72 × 72 PNG files from the project\'s colour SVG files; nothing else was changed.\n' +
    `Emoji names, tags and shortcodes: Emojibase data ${JSON.parse(readFileSync(join(modules, 'emojibase-data/package.json'), 'utf8')).version} (MIT).\n`,
);
console.log(`make-emoji: ${catalog.entries.length} entries`);
