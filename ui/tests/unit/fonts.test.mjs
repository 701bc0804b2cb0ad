import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Every character the built page writes beyond ASCII (its texts and its glyph icons) must be drawn by a
// font this desktop has, or it shows as an empty box. Fontconfig answers which installed fonts hold it.

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');
const built = [join(dist, 'index.html'), ...readdirSync(join(dist, 'assets')).map((name) => join(dist, 'assets', name))]
  .filter((path) => /\.(html|js|css)$/u.test(path))
  .map((path) => readFileSync(path, 'utf8'));

function fontconfig(...args) {
  const run = spawnSync('fc-list', args, { encoding: 'utf8' });
  assert.equal(run.status, 0, `fc-list ${args.join(' ')}: ${run.stderr}`);
  return run.stdout.split('\n').flatMap((line) => line.split(',')).map((name) => name.trim()).filter(Boolean);
}

test('the page writes characters beyond ASCII, the join button and the handle copy among them', () => {
  const characters = new Set(built.flatMap((text) => [...text].filter((ch) => ch.codePointAt(0) > 0x7f)));
  for (const ch of ['＋', '⧉', '✓', '☆', '★', '…']) assert.ok(characters.has(ch), ch);
});

test('an installed font holds every character beyond ASCII that the page writes', () => {
  const characters = [...new Set(built.flatMap((text) => [...text].filter((ch) => ch.codePointAt(0) > 0x7f)))].sort();
  const uncovered = characters.filter((ch) => fontconfig(`:charset=${ch.codePointAt(0).toString(16)}`, 'family').length === 0);
  assert.deepEqual(
    uncovered.map((ch) => `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${ch}`),
    [],
    'characters no installed font holds',
  );
});

test('the families the page names are installed', () => {
  const css = built.find((text) => /body\s*\{[^}]*font-family/u.test(text));
  const stack = /body\s*\{[^}]*?font-family:\s*([^;}]+)/u.exec(css)[1];
  const named = [...stack.matchAll(/"([^"]+)"|(?:^|,)\s*([A-Za-z][\w -]*)/gu)]
    .map((m) => (m[1] ?? m[2]).trim())
    .filter((name) => !/^(var|system-ui|sans-serif|serif|monospace)\b/u.test(name) && !name.startsWith('--'));
  assert.ok(named.includes('Cantarell') && named.includes('Noto Color Emoji'), stack);
  const installed = new Set(fontconfig(':', 'family'));
  assert.deepEqual(named.filter((name) => !installed.has(name)), [], `named in ${stack}`);
});
