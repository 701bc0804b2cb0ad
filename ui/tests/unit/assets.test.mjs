import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// What the built page ships beside its script: the page's head, the page icon and the application mark.
const dist = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

// Width, height, bit depth and colour type of a PNG's header.
function pngHeader(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(bytes.toString('ascii', 12, 16), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colourType: bytes[25] };
}

test('the page head names the colour schemes, the viewport and the title', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const head = html.slice(html.indexOf('<head>'), html.indexOf('</head>'));
  const metas = Object.fromEntries([...head.matchAll(/<meta name="([^"]+)" content="([^"]*)"/gu)].map((m) => [m[1], m[2]]));
  assert.deepEqual(metas, { viewport: 'width=device-width,initial-scale=1', 'color-scheme': 'dark light' });
  assert.match(head, /<meta charset="utf-8"/iu);
  assert.match(head, /<title>Tovan Chat<\/title>/u);
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/u, 'no inline script');
});

test('the page icon holds six PNG images of 256 down to 16 pixels, 32 bits each', () => {
  const ico = readFileSync(join(dist, 'favicon.ico'));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2)], [0, 1]);
  const count = ico.readUInt16LE(4);
  const images = Array.from({ length: count }, (_, i) => {
    const entry = 6 + 16 * i;
    const [size, offset] = [ico.readUInt32LE(entry + 8), ico.readUInt32LE(entry + 12)];
    const image = pngHeader(ico.subarray(offset, offset + size));
    assert.equal(ico[entry] || 256, image.width);
    assert.equal(ico.readUInt16LE(entry + 6), 32);
    return [image.width, image.height, image.depth, image.colourType];
  });
  assert.deepEqual(images, [256, 128, 64, 48, 32, 16].map((n) => [n, n, 8, 6]));
});

test('the application mark is a 1024 × 1024 RGBA PNG', () => {
  assert.deepEqual(pngHeader(readFileSync(join(dist, 'app-icon.png'))), { width: 1024, height: 1024, depth: 8, colourType: 6 });
});
