import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, room } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const RANDOM = '!random:example.org';
const T0 = Date.UTC(2026, 2, 10, 9, 0);

const record = (n, body, extra = {}) => ({
  roomId: GENERAL, eventId: `$h${n}`, senderId: '@ann:example.org', timestampUnixMs: T0 + n * 1000, kind: 'message',
  messageType: 'm.text', body, encrypted: false, ...extra,
});

async function payloads(page, name) {
  return (await fake.commands(page, name)).map((c) => c.payload);
}
const status = (page) => page.locator('.discovery p[role="status"]');
const cards = (page) => page.locator('.discovery .result-card');
const alert = (page) => page.locator('.discovery [role="alert"]');

async function openSearch(page) {
  await page.getByRole('button', { name: 'Search messages' }).click();
  await page.locator('.content-page.discovery').waitFor();
}
async function openLibrary(page) {
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Room media library' }).click();
  await page.locator('.content-page.discovery').waitFor();
}

test('search pages by 200 with "Load more", shows bodies as text, and the keys open search and bookmarks', async () => {
  for (const [count, more] of [[200, true], [199, false]]) {
    const history = Array.from({ length: count + 5 }, (_, n) => record(n, n < count ? `anemone ${n}` : 'tulip'));
    history[0].body = 'anemone <img src=x onerror="window.__owned=1">';
    const page = await s.open(basicWorld({ history }));
    await openSearch(page);
    await page.getByLabel('Search query').fill('anemone');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await eventually(async () => assert.equal(await status(page).textContent(), `${count} results`));
    assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), more ? 1 : 0, String(count));
    const sent = await payloads(page, 'search');
    assert.deepEqual(sent.at(-1), { query: 'anemone', roomId: null, senderId: null, from: null, until: null, kind: 'all', sort: 'recent', offset: 0 });
    if (more) {
      await page.getByRole('button', { name: 'Load more' }).click();
      await eventually(async () => assert.equal((await payloads(page, 'search')).at(-1).offset, 200));
    }
    // The hostile body is literal text, no element.
    await cards(page).filter({ hasText: '<img src=x' }).waitFor();
    assert.equal(await page.locator('.discovery img').count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await page.closeAll();
  }

  const page = await s.open(basicWorld());
  await page.locator('.sidebar').waitFor();
  await page.keyboard.press('Control+f');
  await page.getByText('No matches yet.').waitFor();
  assert.equal(await page.locator('.conversation-header h1').textContent(), 'Search');
  await page.keyboard.press('Control+Shift+B');
  await page.getByText('Keep useful things close.').waitFor();
  assert.equal(await page.locator('.conversation-header h1').textContent(), 'Bookmarks');
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('dates out of order fail on the page; a later conversation choice beats a delayed answer', async () => {
  const history = [record(1, 'in general'), record(2, 'in random', { roomId: RANDOM })];
  const page = await s.open(basicWorld({ history }));
  await openSearch(page);
  await eventually(async () => assert.equal(await status(page).textContent(), '2 results'));
  const before = (await payloads(page, 'search')).length;
  await page.getByLabel('From').fill('2026-03-10');
  await page.getByLabel('Through').fill('2026-03-09');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await eventually(async () => assert.equal(await alert(page).textContent(), 'Choose an end date on or after the start date'));
  assert.equal((await payloads(page, 'search')).length, before);
  // The same day for both is the whole day.
  await page.getByLabel('Through').fill('2026-03-10');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await eventually(async () => assert.equal((await payloads(page, 'search')).length, before + 1));
  const sent = (await payloads(page, 'search')).at(-1);
  assert.equal(sent.until - sent.from, 86400000);
  await page.getByLabel('From').fill('');
  await page.getByLabel('Through').fill('');

  await fake.hold(page, 'search');
  await page.getByLabel('Conversation', { exact: true }).selectOption(GENERAL);
  await eventually(async () => assert.equal(await fake.waiting(page, 'search'), 1));
  await page.getByLabel('Conversation', { exact: true }).selectOption(RANDOM);
  await eventually(async () => assert.equal(await cards(page).locator('h3').allTextContents().then((t) => t.join()), 'in random'));
  await fake.release(page, 'search');
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await cards(page).locator('h3').allTextContents(), ['in random']);
  await page.closeAll();
});

test('indexing runs page by page, stops on request or on a repeated cursor, and resumes at the last good cursor', async () => {
  const pages = {
    start: { events: [record(1, 'page one')], next: 'c1', missingKeys: 0 },
    c1: { events: [record(2, 'page two')], next: 'c2', missingKeys: 2 },
    c2: { events: [record(3, 'page three')], next: null },
  };
  const page = await s.open(basicWorld({ historyPages: { [GENERAL]: pages } }));
  await openLibrary(page);
  await page.getByRole('button', { name: 'Search messages' }).click();
  await page.getByText('Results include history indexed on this device.').waitFor();
  // Search has no open-room limit but the room is still open: its button is there.
  await page.getByRole('button', { name: 'Index older history in General' }).click();
  await page.locator('.index-status').getByText('Available room history indexed. Some messages still require recovery keys.').waitFor();
  assert.deepEqual(await payloads(page, 'historyPage'), [
    { roomId: GENERAL, from: null },
    { roomId: GENERAL, from: 'c1' },
    { roomId: GENERAL, from: 'c2' },
  ]);
  await eventually(async () => assert.equal(await status(page).textContent(), '3 results'));

  // Refreshing a complete room resets its cursor first, then starts from the newest end.
  await fake.hold(page, 'historyPage');
  await page.getByRole('button', { name: 'Refresh indexed history' }).click();
  await page.getByRole('button', { name: 'Stop after this page' }).click();
  await fake.release(page, 'historyPage');
  await page.getByRole('button', { name: 'Index older history in General' }).waitFor();
  const calls = await fake.calls(page);
  const reset = calls.lastIndexOf('command:resetHistoryCursor');
  assert.ok(reset > 0 && calls.indexOf('command:historyPage', reset) > reset);
  assert.deepEqual(await payloads(page, 'resetHistoryCursor'), [{ roomId: GENERAL }]);
  assert.deepEqual((await payloads(page, 'historyPage')).slice(3), [{ roomId: GENERAL, from: null }]);
  // The page under way finished: the needs-keys sentence went with the reset.
  assert.equal(await page.locator('.index-status').textContent(), 'Results include history indexed on this device.');

  // A failure keeps the cursor at the last good page; the next press resumes there.
  await fake.failNext(page, 'historyPage', 'History page timed out; resume indexing to retry');
  await page.getByRole('button', { name: 'Index older history in General' }).click();
  await eventually(async () => assert.equal(await alert(page).textContent(), 'History page timed out; resume indexing to retry'));
  await page.getByRole('button', { name: 'Index older history in General' }).click();
  await page.getByText('Available room history indexed.', { exact: false }).waitFor();
  assert.deepEqual((await payloads(page, 'historyPage')).slice(4).map((p) => p.from), ['c1', 'c1', 'c2']);
  await page.closeAll();

  // A server that repeats a cursor: indexing stops safely, the pages before stay indexed.
  const looping = {
    start: { events: [record(1, 'first')], next: 'a' },
    a: { events: [record(2, 'second')], next: 'b' },
    b: { events: [record(3, 'third')], next: 'a' },
  };
  const again = await s.open(basicWorld({ historyPages: { [GENERAL]: looping }, coverage: { cursors: {} } }));
  await openLibrary(again);
  await again.getByRole('button', { name: 'Search messages' }).click();
  await again.getByRole('button', { name: 'Index older history in General' }).click();
  await eventually(async () => assert.equal(await alert(again).textContent(), 'History cursor repeated. Indexing stopped safely.'));
  assert.deepEqual((await payloads(again, 'historyPage')).map((p) => p.from), [null, 'a', 'b']);
  // The results were last asked for after the second page; every page reached the core.
  await eventually(async () => assert.equal(await status(again).textContent(), '2 results'));
  assert.equal((await fake.state(again)).history.length, 3);
  assert.deepEqual((await fake.state(again)).coverage.cursors, { [GENERAL]: 'a' });
  await again.getByRole('button', { name: 'Index older history in General' }).waitFor();
  await again.closeAll();
});

test('the library pages by its answer, loads each thumbnail once when shown, and links go through the host', async () => {
  const items = Array.from({ length: 35 }, (_, n) => ({
    kind: 'images', title: `picture-${n}.png`,
    message: record(100 - n, `picture-${n}.png`, { messageType: 'm.image' }),
  }));
  items.push({ kind: 'links', title: 'bad', url: 'javascript:alert(1)', message: record(1, 'javascript:alert(1)') });
  const thumbnails = { $h100: '/cache/t100.png', $h99: '/cache/not-a-picture.png' };
  const page = await s.open(basicWorld({ library: { [GENERAL]: items }, thumbnails }), { width: 1200, height: 700 });
  await openLibrary(page);
  await eventually(async () => assert.equal(await status(page).textContent(), '36 results'));
  assert.equal(await cards(page).count(), 30);

  // Only the cards in view asked; the first has its picture, the second keeps its placeholder.
  await eventually(async () => assert.ok((await payloads(page, 'libraryThumbnail')).some((p) => p.eventId === '$h99')));
  assert.ok(!(await payloads(page, 'libraryThumbnail')).some((p) => p.eventId === '$h71'), 'a card far below was not asked for');
  await eventually(async () =>
    assert.ok(await cards(page).nth(0).locator('.library-thumbnail img').evaluate((img) => img.complete && img.naturalWidth > 0)),
  );
  await eventually(async () => assert.ok((await fake.hostCalls(page, 'approve_media')).some((c) => c.path === '/cache/not-a-picture.png')));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await cards(page).nth(1).locator('.library-thumbnail img').count(), 0);
  assert.equal(await cards(page).nth(1).locator('.library-thumbnail').textContent(), '▧');

  await page.getByRole('button', { name: 'Load more' }).click();
  await eventually(async () => assert.equal(await cards(page).count(), 36));
  assert.deepEqual((await payloads(page, 'library')).map((p) => p.offset), [0, 30]);
  assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0);
  assert.equal(await status(page).textContent(), '36 results');
  // Scrolling back and forth asks for no thumbnail twice.
  await cards(page).first().scrollIntoViewIfNeeded();
  await cards(page).nth(34).scrollIntoViewIfNeeded();
  await eventually(async () => assert.ok((await payloads(page, 'libraryThumbnail')).some((p) => p.eventId === '$h66')));
  await cards(page).first().scrollIntoViewIfNeeded();
  await new Promise((r) => setTimeout(r, 200));
  const all = (await payloads(page, 'libraryThumbnail')).map((p) => p.eventId);
  assert.equal(new Set(all).size, all.length, 'each thumbnail asked for once');

  // A javascript: link is handed to the host, which refuses it.
  await cards(page).last().getByRole('button', { name: 'Open link' }).click();
  await eventually(async () => assert.equal(await page.locator('.status-banner span').textContent(), 'Unsupported external link'));
  assert.deepEqual(await fake.hostCalls(page, 'open_link'), [{ url: 'javascript:alert(1)' }]);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await page.closeAll();
});

test('bookmarks sync first, undo saves the same item whole, stored names win and encrypted previews say so', async () => {
  const bidi = 'Team \u202Eevil\u202C';
  const saved = [
    { roomId: GENERAL, eventId: '$s1', description: 'Keep this', roomName: 'Old general name', senderId: '@ann:example.org', senderName: 'Ann', messageTimestamp: T0, savedAt: T0 + 5 },
    { roomId: '!gone:example.org', eventId: '$s2', description: '', roomName: bidi, senderId: '@bo:example.org', senderName: 'Bo', messageTimestamp: T0, savedAt: T0 + 6 },
  ];
  const previews = { $s2: { roomId: '!gone:example.org', eventId: '$s2', encrypted: true, body: '' } };
  const page = await s.open(basicWorld({ features: { saved }, messagePreviews: previews }));
  await page.getByRole('button', { name: 'Bookmarks' }).click();
  await eventually(async () => assert.equal(await cards(page).count(), 2));
  const calls = await fake.calls(page);
  const sync = calls.indexOf('command:syncMetadata');
  assert.ok(sync >= 0 && calls.indexOf('command:bookmarkSearch', sync) > sync, 'a query runs after the synchronisation');
  assert.deepEqual(await cards(page).locator('small').first().textContent(), 'Old general name · @ann:example.org');
  assert.equal(await cards(page).nth(1).locator('small').first().textContent(), `${bidi} · @bo:example.org`);

  await cards(page).nth(1).getByRole('button', { name: 'Load message preview' }).click();
  await eventually(async () => assert.equal(await alert(page).textContent(), 'Restore encryption keys to read this message'));

  await cards(page).nth(0).getByRole('button', { name: 'Remove' }).click();
  await page.getByText('Bookmark removed.').waitFor();
  await eventually(async () => assert.equal(await cards(page).count(), 1));
  await page.getByRole('button', { name: 'Undo' }).click();
  await eventually(async () => assert.equal(await cards(page).count(), 2));
  const writes = await payloads(page, 'bookmark');
  assert.deepEqual(writes, [{ item: saved[0], removed: true }, { item: saved[0] }]);
  assert.equal(await page.getByText('Bookmark removed.').count(), 0);
  await page.closeAll();
});
