import { test, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';

// The cosmetics cache against a scripted transport that answers every lookup at once with {}; the
// answers themselves are events the test applies.
const posted = [];
let refuse = false;
globalThis.window = {
  webkit: {
    messageHandlers: {
      tovan: {
        postMessage(message) {
          posted.push(message);
          return refuse ? Promise.reject('Look up at most eight profiles') : Promise.resolve({});
        },
      },
    },
  },
};
const host = await import('../../src/host/index.js');
const cache = await import('../../src/state/cosmetics.js');
const { cssColour, drawnCosmetics, draggedCrop } = await import('../../src/lib/cosmetics.js');

const lookups = () => posted.filter((m) => m.args?.name === 'cosmeticsLookup').map((m) => m.args.payload);
const users = (n, from = 0) => Array.from({ length: n }, (_, i) => `@u${i + from}:example.org`);
const answer = (userIds, cosmetics = {}, requestId = cache.cosmeticsCache.requestId) => ({
  cosmeticUpdates: userIds.map((userId) => ({ requestId, userId, cosmetics, error: null })),
});

beforeEach(() => {
  cache.resetCosmeticsCache();
  cache.cosmeticsCache.hidden.value = false;
  posted.length = 0;
  refuse = false;
  host.setAccountEpoch(1);
});

test('70 users go out as 64 in eight lookups of eight, in order, and are fresh for a minute', async () => {
  const wanted = [...users(70), '@u3:example.org', ''];
  await cache.requestCosmetics(wanted);
  assert.deepEqual(
    lookups().map((p) => p.userIds),
    Array.from({ length: 8 }, (_, i) => users(8, i * 8)),
  );
  assert.ok(lookups().every((p) => p.requestId === cache.cosmeticsCache.requestId && /^[0-9a-f]{32}$/.test(p.requestId)));
  // Still in flight: not asked twice, even when forced.
  await cache.requestCosmetics(users(2), true);
  assert.equal(lookups().length, 8);

  cache.applyCosmeticUpdates(answer(users(64)), 1_000);
  posted.length = 0;
  mock.method(Date, 'now', () => 30_000);
  await cache.requestCosmetics(users(70));
  assert.deepEqual(lookups().map((p) => p.userIds), [users(6, 64)]);
  posted.length = 0;
  // The profile card forces; a minute later everyone is stale.
  await cache.requestCosmetics(['@u1:example.org'], true);
  assert.deepEqual(lookups().map((p) => p.userIds), [['@u1:example.org']]);
  posted.length = 0;
  Date.now.mock.restore();
  mock.method(Date, 'now', () => 61_001);
  await cache.requestCosmetics(users(3));
  assert.deepEqual(lookups().map((p) => p.userIds), [['@u0:example.org', '@u2:example.org']]);
  Date.now.mock.restore();
});

test('answers of another request ID and error answers store nothing; a failed send frees its users', async () => {
  await cache.requestCosmetics(users(3));
  const old = cache.cosmeticsCache.requestId;
  cache.applyCosmeticUpdates(answer(['@u0:example.org'], { frame: 'ring' }, 'feedfacefeedfacefeedfacefeedface'));
  cache.applyCosmeticUpdates({
    cosmeticUpdates: [{ requestId: old, userId: '@u1:example.org', cosmetics: null, error: 'Profile request timed out' }],
  });
  cache.applyCosmeticUpdates(answer(['@u2:example.org'], null));
  assert.deepEqual([...cache.cosmeticsCache.values.value.keys()], ['@u2:example.org']);
  assert.deepEqual(cache.cosmeticsFor('@u2:example.org', '@me:example.org'), {});
  posted.length = 0;
  // The errored user is free at once; the one whose answer was ignored is still in flight.
  await cache.requestCosmetics(users(3));
  assert.deepEqual(lookups().map((p) => p.userIds), [['@u1:example.org']]);

  // A reset draws a new ID: answers for the old one are ignored.
  cache.resetCosmeticsCache();
  assert.notEqual(cache.cosmeticsCache.requestId, old);
  cache.applyCosmeticUpdates(answer(['@u1:example.org'], {}, old));
  assert.equal(cache.cosmeticsCache.values.value.size, 0);

  posted.length = 0;
  refuse = true;
  await cache.requestCosmetics(users(2));
  refuse = false;
  await cache.requestCosmetics(users(2));
  assert.deepEqual(lookups().map((p) => p.userIds), [users(2), users(2)]);
});

test('more than 512 stored users are cut to the 256 added last', async () => {
  for (let start = 0; start < 513; start += 64) {
    const batch = users(Math.min(64, 513 - start), start);
    await cache.requestCosmetics(batch);
    cache.applyCosmeticUpdates(answer(batch));
  }
  assert.equal(cache.cosmeticsCache.values.value.size, 513);
  await cache.requestCosmetics([]);
  assert.deepEqual([...cache.cosmeticsCache.values.value.keys()], users(256, 257));
});

test('colours turn to CSS order; hidden cosmetics leave the own user drawn', async () => {
  await cache.requestCosmetics(['@bo:example.org', '@me:example.org']);
  cache.applyCosmeticUpdates(answer(['@bo:example.org', '@me:example.org'], { bannerStart: '#80ff0000', nameColour: '#ABCDEF', frame: 'ring' }));
  assert.equal(cache.cosmeticsFor('@bo:example.org', '@me:example.org').bannerStart, '#ff000080');
  assert.equal(cache.cosmeticsFor('@bo:example.org', '@me:example.org').nameColour, '#ABCDEF');
  cache.cosmeticsCache.hidden.value = true;
  assert.deepEqual(cache.cosmeticsFor('@bo:example.org', '@me:example.org'), {});
  assert.equal(cache.cosmeticsFor('@me:example.org', '@me:example.org').frame, 'ring');
});

test('hostile records draw the defaults', () => {
  const cases = [
    [{ nameColour: 'red;x', bannerStart: 'url(x)', bannerEnd: '#12345', frame: 'ring x' }, { nameColour: null, bannerStart: '#5865f2', bannerEnd: '#9b59d0', frame: 'none' }],
    [{ nameColour: '#80ff0000', frame: 'double' }, { nameColour: '#80ff0000', bannerStart: '#5865f2', bannerEnd: '#9b59d0', frame: 'double' }],
    [null, { nameColour: null, bannerStart: '#5865f2', bannerEnd: '#9b59d0', frame: 'none' }],
    [{ bannerStart: 5, frame: ['ring'] }, { nameColour: null, bannerStart: '#5865f2', bannerEnd: '#9b59d0', frame: 'none' }],
  ];
  for (const [record, expected] of cases) {
    const drawn = drawnCosmetics(record);
    assert.deepEqual(
      { nameColour: drawn.nameColour, bannerStart: drawn.bannerStart, bannerEnd: drawn.bannerEnd, frame: drawn.frame },
      expected,
      JSON.stringify(record),
    );
  }
  assert.equal(drawnCosmetics({ bannerMxcUri: 'https://example.org/x.png' }).bannerMxcUri, null);
  assert.equal(cssColour('#80ff0000'), '#ff000080');
  assert.equal(cssColour('#ff0000'), '#ff0000');
});

test('a drag moves the crop against the pointer, only along the side with picture to spare', () => {
  const area = { width: 600, height: 200 };
  const start = { x: 0.5, y: 0.5 };
  const cases = [
    // 6:1 picture at zoom 1: 600 px of spare width, none of height.
    [{ width: 60, height: 10 }, 1, { x: 150, y: 40 }, { x: 0.25, y: 0.5 }],
    [{ width: 60, height: 10 }, 1, { x: -900, y: 0 }, { x: 1, y: 0.5 }],
    // 1:3 picture: only vertical, 1600 px to spare.
    [{ width: 10, height: 30 }, 1, { x: 80, y: 400 }, { x: 0.5, y: 0.25 }],
    // 3:1 at zoom 2: 600 px wide and 200 px high to spare.
    [{ width: 300, height: 100 }, 2, { x: 60, y: -50 }, { x: 0.4, y: 0.75 }],
  ];
  for (const [picture, zoom, travel, expected] of cases) {
    const crop = draggedCrop(start, travel, area, picture, zoom);
    assert.ok(Math.abs(crop.x - expected.x) < 1e-9 && Math.abs(crop.y - expected.y) < 1e-9, JSON.stringify({ picture, zoom, travel, crop }));
  }
});
