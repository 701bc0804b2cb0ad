// Serves the built page on loopback, starts Debian's Chromium headless and opens the page with the fake host.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, dirname, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', '..', 'dist');
const fakeHost = join(here, 'fake-host.js');
// The bridge's answers as its tests against Synapse recorded them; the fake host answers with them.
export const recorded = JSON.parse(await readFile(join(here, 'recorded-answers.json'), 'utf8'));
export const screenshotDir = join(here, '..', '..', 'test-results');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

function crc32(buffer) {
  let c;
  let crc = 0xffffffff;
  for (const byte of buffer) {
    c = (crc ^ byte) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A small gradient picture whose hue follows the name, so tiles are told apart in screenshots.
export function picture(name, width = 320, height = 240) {
  let hash = 7;
  for (const ch of name) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  const [r0, g0, b0] = [hash & 0xff, (hash >> 8) & 0xff, (hash >> 16) & 0xff];
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = (r0 + x / 2) & 0xff;
      row[2 + x * 3] = (g0 + y / 2) & 0xff;
      row[3 + x * 3] = b0;
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export async function startServer() {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/asset/')) {
      const path = decodeURIComponent(url.pathname.slice('/asset/'.length));
      // A file that claims to be media but holds no picture.
      if (path.includes('not-a-picture')) {
        response.writeHead(200, { 'content-type': 'image/png' });
        response.end('plain words, no picture');
        return;
      }
      response.writeHead(200, { 'content-type': 'image/png' });
      response.end(picture(path));
      return;
    }
    const path = normalize(url.pathname === '/' ? '/index.html' : url.pathname);
    try {
      const body = await readFile(join(dist, path));
      response.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Playwright gives each launch a fresh temporary profile (its own --user-data-dir) and removes it on close.
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

// One server and browser for a test file.
export function session() {
  const env = { server: null, browser: null };
  return {
    async start() {
      env.server = await startServer();
      env.browser = await startBrowser();
    },
    async stop() {
      await env.browser?.close();
      await env.server?.close();
    },
    // Opens the page with the fake host holding `config`.
    async open(config = {}, { width = 1200, height = 800 } = {}) {
      const context = await env.browser.browser.newContext({ viewport: { width, height }, locale: 'en-GB', timezoneId: 'UTC' });
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.origin });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.addInitScript(
        ({ cfg, base }) => {
          window.__FAKE_CONFIG__ = cfg;
          window.__TOVAN_ASSET_BASE__ = base;
        },
        { cfg: { recorded, ...config }, base: `${env.server.origin}/asset/` },
      );
      await page.addInitScript({ path: fakeHost });
      await page.goto(`${env.server.origin}/index.html`);
      page.errors = errors;
      page.closeAll = () => context.close();
      return page;
    },
  };
}

export const fake = {
  commands: (page, name) => page.evaluate((n) => window.__fake.commands(n), name),
  answers: (page, name) => page.evaluate((n) => window.__fake.answers(n), name),
  hostCalls: (page, name) => page.evaluate((n) => window.__fake.hostCalls(n), name),
  calls: (page) => page.evaluate(() => window.__fake.calls.map((c) => (c.command === 'command' ? `command:${c.args.name}` : c.command))),
  hold: (page, key, count = 1) => page.evaluate(([k, c]) => window.__fake.hold(k, c), [key, count]),
  release: (page, key) => page.evaluate((k) => window.__fake.release(k), key),
  waiting: (page, key) => page.evaluate((k) => window.__fake.waiting(k), key),
  failNext: (page, key, text) => page.evaluate(([k, t]) => window.__fake.failNext(k, t), [key, text]),
  answerNext: (page, key, value) => page.evaluate(([k, v]) => window.__fake.answerNext(k, v), [key, value]),
  emit: (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
  state: (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__fake.state))),
};

// Waits until `check` (run in node) passes, polling.
export async function eventually(check, { timeout = 5000, interval = 25 } = {}) {
  const start = Date.now();
  let last;
  for (;;) {
    try {
      return await check();
    } catch (failure) {
      last = failure;
    }
    if (Date.now() - start > timeout) throw last;
    await new Promise((r) => setTimeout(r, interval));
  }
}
