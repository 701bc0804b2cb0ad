import { test, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';

// Custom-image loading against a scripted transport: customMedia requests wait until the test answers.
const posted = [];
globalThis.window = {
  webkit: {
    messageHandlers: {
      tovan: {
        postMessage(message) {
          if (message.command === 'approve_media') return Promise.resolve(message.args.path);
          return new Promise((resolve, reject) => posted.push({ message, resolve, reject }));
        },
      },
    },
  },
};
const host = await import('../../src/host/index.js');
const media = await import('../../src/state/media.js');

const settle = () => new Promise((r) => setImmediate(r));
const requests = () => posted.filter((p) => p.message.args.name === 'customMedia');

beforeEach(() => {
  media.resetCustomImages();
  posted.length = 0;
  host.setAccountEpoch(1);
});

test('one request per key, answered at once or by a later update', async () => {
  const a = media.loadCustomImage('mxc://x/a');
  const again = media.loadCustomImage('mxc://x/a');
  assert.equal(a, again);
  media.loadCustomImage('mxc://x/a', true, 640).catch(() => {});
  assert.equal(requests().length, 2);
  const [first, banner] = requests();
  assert.deepEqual(first.message.args.payload.size, 128);
  assert.deepEqual(first.message.args.payload.original, false);
  assert.deepEqual([banner.message.args.payload.size, banner.message.args.payload.original], [640, true]);
  assert.match(first.message.args.payload.requestId, /^[0-9a-f]{32}$/);
  first.resolve({ localPath: null, pending: true });
  await settle();
  media.applyCustomImageUpdates({ customImageUpdates: [{ key: first.message.args.payload.requestId, localPath: '/cache/a.png' }] });
  assert.equal(await a, 'asset://localhost/%2Fcache%2Fa.png');
  // A second answer for the same request finds nothing waiting.
  media.applyCustomImageUpdates({ customImageUpdates: [{ key: first.message.args.payload.requestId, error: 'late' }] });

  const b = media.loadCustomImage('mxc://x/b');
  requests()[2].resolve({ localPath: '/cache/b.png' });
  assert.equal(await b, 'asset://localhost/%2Fcache%2Fb.png');
});

test('an update with an empty error fails with "Image unavailable" and the next use asks again', async () => {
  const c = media.loadCustomImage('mxc://x/c');
  const [request] = requests();
  request.resolve({ localPath: null, pending: true });
  await settle();
  media.applyCustomImageUpdates({ customImageUpdates: [{ key: request.message.args.payload.requestId, error: '' }] });
  await assert.rejects(c, { message: 'Image unavailable' });
  await settle();
  media.loadCustomImage('mxc://x/c').catch(() => {});
  assert.equal(requests().length, 2);
  assert.notEqual(requests()[1].message.args.payload.requestId, request.message.args.payload.requestId);
});

test('a request without an answer times out after 15 seconds', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const d = media.loadCustomImage('mxc://x/d');
    requests()[0].resolve({ localPath: null, pending: true });
    await settle();
    mock.timers.tick(14999);
    await settle();
    mock.timers.tick(1);
    await assert.rejects(d, { message: 'Image request timed out' });
  } finally {
    mock.timers.reset();
  }
});

test('an account change fails waiting requests with "Account changed"', async () => {
  const e = media.loadCustomImage('mxc://x/e');
  media.resetCustomImages();
  await assert.rejects(e, { message: 'Account changed' });
  media.loadCustomImage('mxc://x/e').catch(() => {});
  assert.equal(requests().length, 2);
});

test('the cache keeps the 256 most recently inserted keys', async () => {
  const first = media.loadCustomImage('mxc://x/0');
  first.catch(() => {});
  for (let i = 1; i <= 255; i++) media.loadCustomImage(`mxc://x/${i}`).catch(() => {});
  assert.equal(media.loadCustomImage('mxc://x/0'), first);
  media.loadCustomImage('mxc://x/256').catch(() => {});
  assert.notEqual(media.loadCustomImage('mxc://x/0'), first);
  media.resetCustomImages();
});

test('resolveMediaPath prefers the local copy and requires a path from downloadMedia', async () => {
  assert.equal(await media.resolveMediaPath({ localPath: '/cache/x' }, () => assert.fail('no download')), '/cache/x');
  const cases = [['/cache/y', '/cache/y'], [{ localPath: '/cache/z' }, '/cache/z']];
  for (const [answer, expected] of cases) assert.equal(await media.resolveMediaPath({ body: 'b', mxcUri: 'mxc://x/y' }, async () => answer), expected);
  await assert.rejects(media.resolveMediaPath({ mxcUri: 'mxc://x/y' }, async () => null), {
    message: 'This attachment is unavailable. Restore encryption keys or try again.',
  });
});
