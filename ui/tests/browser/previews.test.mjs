import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { session, fake, eventually, screenshotDir } from './harness.mjs';
import { basicWorld, text } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const SECRETS = '!secrets:example.org';
const CONSENT = 'This playback host needs consent in Playback settings';

const NEWS = 'https://news.example/story';
const TUBE = 'https://www.youtube.com/watch?v=dQw4w9WgXcQ';
const POST = 'https://x.com/ann/status/1234567890';

function page(url, extra = {}) {
  return { url, site: new URL(url).hostname, title: `Title of ${url}`, description: `About ${url}`, image: null, embed: null, ...extra };
}

function xPost(extra = {}) {
  return {
    kind: 'x', url: POST, site: 'X', provider: 'FxEmbed', title: 'Ann (@ann)', author: 'Ann', handle: 'ann',
    avatar: 'https://pbs.twimg.com/profile_images/1/ann.jpg', description: 'Two clips from today', image: null, embed: null,
    media: [
      { kind: 'video', url: 'https://video.twimg.com/ext_tw_video/1/a.mp4', image: 'https://pbs.twimg.com/ext_tw_video_thumb/1/a.jpg' },
      { kind: 'video', url: 'https://video.twimg.com/ext_tw_video/2/b.mp4', image: 'https://pbs.twimg.com/ext_tw_video_thumb/2/b.jpg' },
    ],
    ...extra,
  };
}

const PREVIEWS = {
  [NEWS]: page(NEWS, { site: 'Daily News', title: 'Rain expected', description: 'Bring a coat.', image: 'https://news.example/rain.jpg' }),
  [TUBE]: {
    url: TUBE, site: 'YouTube', title: 'YouTube video', description: '', image: 'https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg',
    embed: 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ',
  },
  [POST]: xPost(),
};

function world(events, extra = {}) {
  const w = basicWorld(extra);
  w.timelines[GENERAL] = events;
  w.readState = {};
  w.previews = { ...PREVIEWS, ...(extra.previews ?? {}) };
  return w;
}

// Opens the page with every request that would leave loopback answered here and recorded: a player frame
// gets a small page of its own, anything else nothing.
async function open(config, size) {
  const p = await s.open(config, size);
  p.outside = [];
  await p.context().route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
    p.outside.push(route.request().url());
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>stub player</title><p>stub player</p>' });
  });
  return p;
}

async function openRoom(p, name = 'General') {
  await p.getByRole('button', { name }).click();
  await p.locator('.timeline article').first().waitFor();
}

const cardsOf = (p, eventId) => p.locator(`#event-\\${eventId} .link-card`);
const preferenceCalls = async (p) => (await fake.hostCalls(p, 'configuration')).filter((a) => a.name === 'preferences.json');
const previewUrls = async (p) => (await fake.hostCalls(p, 'link_preview')).map((a) => a.url);

test('the first three https links of a message get cards; http links, permalinks and code get none; one request per address', async () => {
  const body = `Read ${NEWS} and ${TUBE} then ${POST}, also https://four.example/ and https://five.example/ but not http://plain.example/ or https://matrix.to/#/%40bo%3Aexample.org`;
  const p = await open(
    world([
      text('$m1', GENERAL, 0, body),
      text('$m2', GENERAL, 1, 'code', { content: { safeHtml: `<pre><code>${NEWS}x</code></pre><code>https://inline.example/</code> <a href="http://plain.example/">plain</a>` } }),
      text('$m3', GENERAL, 2, `again ${NEWS}`),
    ]),
  );
  await openRoom(p);
  const cards = cardsOf(p, '$m1');
  await eventually(async () => assert.equal(await cards.count(), 3));
  await cards.nth(0).locator('.link-card-title', { hasText: 'Rain expected' }).waitFor();
  assert.equal(await cards.nth(0).locator('.link-card-site').textContent(), 'Daily News');
  assert.equal(await cards.nth(0).locator('.link-card-description').textContent(), 'Bring a coat.');
  await cards.nth(1).locator('.link-card-title', { hasText: 'YouTube video' }).waitFor();
  assert.equal(await cards.nth(1).getByRole('button', { name: '▷ Play here' }).count(), 1);
  assert.equal(await cards.nth(0).getByRole('button', { name: '▷ Play here' }).count(), 0, 'no player without an embed');
  await cards.nth(2).locator('.x-post-author', { hasText: 'Ann' }).waitFor();
  // Pictures come through preview_image, approved, as asset addresses.
  const picture = cards.nth(0).locator('img.link-card-image');
  await picture.waitFor();
  assert.match(await picture.getAttribute('src'), /\/asset\/%2Fcache%2Fgifs%2F[0-9a-f]{64}\.png$/);
  await cards.nth(1).locator('img.link-card-image').waitFor();

  await eventually(async () => assert.equal(await cardsOf(p, '$m3').locator('.link-card-title').count(), 1));
  assert.equal(await cardsOf(p, '$m2').count(), 0);
  assert.deepEqual((await previewUrls(p)).sort(), [NEWS, POST, TUBE].sort(), 'one request per address, none for the rest');
  const images = (await fake.hostCalls(p, 'preview_image')).map((a) => a.url);
  assert.equal(images.filter((u) => u === 'https://news.example/rain.jpg').length, 1, 'the shared picture is fetched once');
  assert.deepEqual(p.outside, []);

  // The card's links hand the card's address to the application's link handler.
  await cards.nth(0).locator('.link-card-title').click();
  await eventually(async () => assert.deepEqual(await fake.hostCalls(p, 'open_link'), [{ url: NEWS }]));
  await p.locator('#event-\\$m1').screenshot({ path: join(screenshotDir, 'link-cards.png') });
  assert.deepEqual(p.errors, []);
  await p.closeAll();
});

test('ten cards in view keep at most two link_preview requests outstanding', async () => {
  const events = Array.from({ length: 10 }, (_, i) => text(`$t${i}`, GENERAL, i, `site ${i}: https://site${i}.example/`));
  const previews = Object.fromEntries(events.map((_, i) => [`https://site${i}.example/`, page(`https://site${i}.example/`)]));
  const p = await s.open(world(events, { previews }), { width: 1200, height: 900 });
  await fake.hold(p, 'link_preview', 10);
  await openRoom(p);
  let settled = 0;
  for (;;) {
    await eventually(async () => assert.equal(await fake.waiting(p, 'link_preview'), Math.min(2, 10 - settled)));
    assert.equal((await previewUrls(p)).length, settled + Math.min(2, 10 - settled), 'no third request while two are out');
    settled += await fake.release(p, 'link_preview');
    if (settled === 10) break;
  }
  await eventually(async () => assert.equal(await p.locator('.link-card-title').count(), 10));
  assert.deepEqual((await previewUrls(p)).sort(), Object.keys(previews).sort());
  await p.closeAll();
});

test('a failed preview shows "Preview unavailable" with the reason, and "Retry preview" asks again', async () => {
  const p = await s.open(world([text('$f1', GENERAL, 0, `look ${NEWS}`)]));
  await fake.failNext(p, 'link_preview', 'Preview service busy; try again');
  await openRoom(p);
  const card = cardsOf(p, '$f1');
  const failed = card.getByText('Preview unavailable', { exact: true });
  await failed.waitFor();
  assert.equal(await failed.getAttribute('title'), 'Preview service busy; try again');
  await p.locator('#event-\\$f1').screenshot({ path: join(screenshotDir, 'link-card-unavailable.png') });
  assert.equal(await card.locator('.link-card-site').textContent(), 'news.example');
  assert.equal(await card.locator('.link-card-url').getAttribute('href'), NEWS);
  await card.getByRole('button', { name: 'Retry preview' }).click();
  await card.locator('.link-card-title', { hasText: 'Rain expected' }).waitFor();
  assert.deepEqual(await previewUrls(p), [NEWS, NEWS]);
  await p.closeAll();
});

test('hostile preview contents stay text, and refusals show only "Preview unavailable" with their text', async () => {
  const SCRIPTED = 'https://scripted.example/';
  const BIG = 'https://big.example/';
  const ENDLESS = 'https://endless.example/';
  const BOMB = 'https://bomb.example/';
  const hostile = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2">';
  const p = await open(
    world([text('$h1', GENERAL, 0, `${SCRIPTED} ${BIG} ${ENDLESS}`), text('$h2', GENERAL, 1, BOMB)], {
      previews: {
        [SCRIPTED]: page(SCRIPTED, { title: hostile, description: hostile, site: hostile, embed: 'javascript:window.__pwned=3' }),
        [BIG]: { error: 'Preview response exceeds the size limit' },
        [ENDLESS]: { error: 'Preview request timed out' },
        [BOMB]: page(BOMB, { title: 'Bomb', image: 'https://bomb.example/huge.gif' }),
      },
    }),
  );
  await fake.failNext(p, 'preview_image', 'GIF preview exceeds four million pixels');
  await openRoom(p);
  const cards = cardsOf(p, '$h1');
  await cards.nth(0).locator('.link-card-title', { hasText: '<script>' }).waitFor();
  assert.equal(await cards.nth(0).locator('.link-card-title').textContent(), hostile);
  assert.equal(await cards.nth(0).locator('.link-card-description').textContent(), hostile);
  assert.equal(await cards.nth(0).locator('script, img').count(), 0);
  assert.equal(await cards.nth(0).getByRole('button', { name: '▷ Play here' }).count(), 0, 'a javascript: player is no player');
  for (const [index, reason] of [[1, 'Preview response exceeds the size limit'], [2, 'Preview request timed out']]) {
    const failed = cards.nth(index).getByText('Preview unavailable', { exact: true });
    await failed.waitFor();
    assert.equal(await failed.getAttribute('title'), reason);
  }
  // A picture that cannot be made is left out without a message.
  const bomb = cardsOf(p, '$h2');
  await bomb.locator('.link-card-title', { hasText: 'Bomb' }).waitFor();
  await eventually(async () => assert.equal((await fake.hostCalls(p, 'preview_image')).length, 1));
  await p.waitForTimeout(100);
  assert.equal(await bomb.locator('img').count(), 0);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.locator('iframe').count(), 0);
  assert.deepEqual(p.outside, []);
  assert.deepEqual(p.errors, []);
  await p.closeAll();
});

test('a trusted player plays in place; an untrusted one asks, and trusting keeps the other preferences', async () => {
  const PLAYER_PAGE = 'https://clips.example/watch/7';
  const PLAYER = 'https://Player.Example/embed/7';
  const p = await open(
    {
      ...world([text('$p1', GENERAL, 0, `${TUBE} and ${PLAYER_PAGE}`)], {
        previews: { [PLAYER_PAGE]: page(PLAYER_PAGE, { title: 'Clip seven', embed: PLAYER }) },
      }),
      files: { 'preferences.json': { theme: 'dusk', notificationSound: { volume: 40 }, embeddedPlaybackHosts: ['old.example'] } },
    },
    { width: 1200, height: 900 },
  );
  await openRoom(p);
  const [tube, clip] = [cardsOf(p, '$p1').nth(0), cardsOf(p, '$p1').nth(1)];

  // The built-in host plays without asking.
  await tube.getByRole('button', { name: '▷ Play here' }).click();
  const tubeFrame = tube.locator('iframe');
  await tubeFrame.waitFor();
  assert.equal(await tubeFrame.getAttribute('src'), 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ');
  assert.equal(await tubeFrame.getAttribute('title'), 'YouTube video');
  assert.equal(await tubeFrame.getAttribute('sandbox'), 'allow-scripts allow-same-origin allow-presentation');
  assert.equal(await tubeFrame.getAttribute('allow'), 'autoplay; encrypted-media; picture-in-picture; fullscreen');
  assert.equal(await tubeFrame.getAttribute('referrerpolicy'), 'no-referrer');
  assert.notEqual(await tubeFrame.getAttribute('allowfullscreen'), null);
  await eventually(async () => assert.ok(p.outside.includes('https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ')));
  await tube.getByRole('button', { name: 'Close player' }).click();
  await tube.locator('.link-card-title', { hasText: 'YouTube video' }).waitFor();
  assert.equal(await tube.locator('iframe').count(), 0);

  // Another host needs consent; Cancel closes the question and its status.
  await clip.getByRole('button', { name: '▷ Play here' }).click();
  await clip.getByText(CONSENT).waitFor();
  await clip.getByText('Allow embedded playback from player.example? This loads a website in the player.').waitFor();
  await clip.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await clip.getByText(CONSENT).count(), 0);
  assert.equal(await clip.getByRole('button', { name: 'Trust this host' }).count(), 0);
  await clip.getByRole('button', { name: '▷ Play here' }).click();
  await clip.getByRole('button', { name: 'Open in browser' }).click();
  await eventually(async () => assert.deepEqual(await fake.hostCalls(p, 'open_link'), [{ url: PLAYER_PAGE }]));
  await p.locator('#event-\\$p1').screenshot({ path: join(screenshotDir, 'link-card-consent.png') });

  await clip.getByRole('button', { name: 'Trust this host' }).click();
  const frame = clip.locator('iframe');
  await frame.waitFor();
  assert.equal(await frame.getAttribute('src'), 'https://player.example/embed/7');
  assert.equal(await frame.getAttribute('title'), 'Clip seven');
  assert.equal(await clip.getByText(CONSENT).count(), 0);
  const prefs = (await fake.state(p)).files['preferences.json'];
  assert.deepEqual(prefs, { theme: 'dusk', notificationSound: { volume: 40 }, embeddedPlaybackHosts: ['old.example', 'player.example'] });
  assert.deepEqual((await fake.hostCalls(p, 'playback_url')).map((a) => a.url), [
    'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ', PLAYER, PLAYER, PLAYER,
  ]);
  const player = p.frameLocator('#event-\\$p1 iframe');
  await player.getByText('stub player').waitFor();
  assert.deepEqual(p.errors, []);
  await p.closeAll();
});

test('two quick trusts of different hosts both end up in preferences.json', async () => {
  const A = 'https://a-videos.example/v/1';
  const B = 'https://b-videos.example/v/2';
  const p = await open(
    {
      ...world([text('$q1', GENERAL, 0, `${A} ${B}`)], {
        previews: {
          [A]: page(A, { title: 'Video A', embed: 'https://player-a.example/e/1' }),
          [B]: page(B, { title: 'Video B', embed: 'https://player-b.example/e/2' }),
        },
      }),
      files: { 'preferences.json': { language: 'en' } },
    },
    { width: 1200, height: 900 },
  );
  await openRoom(p);
  const cards = cardsOf(p, '$q1');
  for (const index of [0, 1]) {
    await cards.nth(index).getByRole('button', { name: '▷ Play here' }).click();
    await cards.nth(index).getByRole('button', { name: 'Trust this host' }).waitFor();
  }
  // The first trust's read waits; the second trust must not read the file before the first has written it.
  await fake.hold(p, 'configuration', 1);
  await cards.nth(0).getByRole('button', { name: 'Trust this host' }).click();
  await eventually(async () => assert.equal(await fake.waiting(p, 'configuration'), 1));
  await cards.nth(1).getByRole('button', { name: 'Trust this host' }).click();
  await p.waitForTimeout(100);
  assert.equal((await preferenceCalls(p)).length, 1);
  assert.equal(await fake.release(p, 'configuration'), 1);
  await cards.nth(0).locator('iframe').waitFor();
  await cards.nth(1).locator('iframe').waitFor();
  assert.deepEqual((await fake.state(p)).files['preferences.json'], { language: 'en', embeddedPlaybackHosts: ['player-a.example', 'player-b.example'] });
  assert.deepEqual(
    (await preferenceCalls(p)).map((a) => [a.name, a.value === null ? 'read' : 'write']),
    [['preferences.json', 'read'], ['preferences.json', 'write'], ['preferences.json', 'read'], ['preferences.json', 'write']],
  );
  await p.closeAll();
});

test('a failed trust leaves the file alone and shows its text', async () => {
  const CLIP = 'https://clips.example/watch/9';
  const p = await open(
    world([text('$e1', GENERAL, 0, CLIP)], { previews: { [CLIP]: page(CLIP, { title: 'Clip nine', embed: 'https://player.example/e/9' }) } }),
  );
  await openRoom(p);
  const card = cardsOf(p, '$e1');
  await card.getByRole('button', { name: '▷ Play here' }).click();
  await fake.failNext(p, 'configuration', 'Configuration file is not valid JSON');
  await card.getByRole('button', { name: 'Trust this host' }).click();
  await card.getByText('Configuration file is not valid JSON').waitFor();
  assert.equal((await preferenceCalls(p)).length, 1, 'no write after a failed read');
  assert.equal((await fake.state(p)).files['preferences.json'], undefined);
  assert.equal(await card.locator('iframe').count(), 0);
  assert.equal(await card.getByRole('button', { name: 'Trust this host' }).isEnabled(), true);
  await p.closeAll();
});

test('an X post card loads its pictures, plays one video at a time and reports what cannot play', async () => {
  const NAMELESS = 'https://x.com/anon/status/42';
  const p = await open(
    world([text('$x1', GENERAL, 0, POST), text('$x2', GENERAL, 1, NAMELESS)], {
      previews: {
        [NAMELESS]: xPost({
          url: NAMELESS, author: '', handle: '', avatar: null, title: ' (@)', provider: 'X oEmbed',
          media: [{ kind: 'image', url: 'https://pbs.twimg.com/media/p.jpg', image: 'https://pbs.twimg.com/media/p.jpg' }, { kind: 'video', url: 'https://evil.example/v.mp4', image: null }],
        }),
      },
    }),
    { width: 1200, height: 900 },
  );
  await openRoom(p);
  const card = cardsOf(p, '$x1');
  await card.locator('.x-post-author', { hasText: 'Ann' }).waitFor();
  assert.equal(await card.locator('.x-post-handle').textContent(), '@ann');
  assert.equal(await card.getByRole('img', { name: 'X', exact: true }).textContent(), '𝕏');
  assert.equal(await card.locator('.x-post-text').textContent(), 'Two clips from today');
  assert.equal(await card.getByText('Preview via FxEmbed').count(), 1);
  await eventually(async () => assert.equal(await card.getByRole('img', { name: 'X video thumbnail' }).count(), 2));
  await card.locator('img.x-post-avatar').waitFor();
  assert.equal(await card.locator('.x-post-media.multiple').count(), 1);

  await fake.hold(p, 'preview_video', 1);
  const plays = card.locator('.x-post-play');
  await plays.nth(0).click();
  await card.getByRole('button', { name: 'Loading video…' }).waitFor();
  assert.equal(await plays.nth(0).isDisabled(), true);
  assert.equal(await plays.nth(1).isDisabled(), true);
  assert.equal(await plays.nth(1).textContent(), 'Play X video');
  await plays.nth(1).click({ force: true });
  assert.equal(await fake.release(p, 'preview_video'), 1);
  const video = card.locator('video');
  await video.waitFor();
  assert.match(await video.getAttribute('src'), /\/asset\/%2Fcache%2Fpreviews%2F[0-9a-f]{64}\.mp4$/);
  assert.match(await video.getAttribute('poster'), /\/asset\/%2Fcache%2Fgifs%2F/);
  assert.deepEqual((await fake.hostCalls(p, 'preview_video')).map((a) => a.url), ['https://video.twimg.com/ext_tw_video/1/a.mp4']);
  // The stub serves a picture, which no video element can play.
  await card.getByText('This video could not be played. Open the post on X instead.').waitFor();
  assert.equal(await card.getByRole('button', { name: 'Play X video' }).isEnabled(), true);

  const nameless = cardsOf(p, '$x2');
  await nameless.locator('.x-post-author', { hasText: 'X post' }).waitFor();
  assert.equal(await nameless.locator('.x-post-handle').count(), 0);
  assert.equal(await nameless.locator('.x-post-media.multiple').count(), 1);
  await nameless.getByRole('link', { name: 'Open image on X' }).locator('img[alt="X post image"]').waitFor();
  await nameless.getByRole('button', { name: 'Play X video' }).click();
  await nameless.getByText("Only X's public video CDN is supported").waitFor();
  await nameless.getByRole('link', { name: 'Open image on X' }).click();
  await nameless.getByRole('link', { name: 'Open on X ↗' }).click();
  await eventually(async () => assert.deepEqual(await fake.hostCalls(p, 'open_link'), [{ url: NAMELESS }, { url: NAMELESS }]));
  await p.locator('#event-\\$x1').screenshot({ path: join(screenshotDir, 'x-post-card.png') });
  assert.deepEqual(p.outside, []);
  await p.closeAll();
});

test('in an encrypted room a card shows its host and link and fetches nothing until "Load preview"', async () => {
  const w = world([], {});
  w.rooms.push({ ...w.rooms[0], id: SECRETS, name: 'Demo secrets', isEncrypted: true, unreadCount: 0 });
  w.timelines[SECRETS] = [text('$s1', SECRETS, 0, `our plan: ${NEWS}`, { isEncrypted: true })];
  w.timelines[GENERAL] = [text('$g9', GENERAL, 0, 'nothing here')];
  const p = await open(w);
  await openRoom(p, 'Demo secrets');
  const card = cardsOf(p, '$s1');
  await card.getByRole('button', { name: 'Load preview' }).waitFor();
  assert.equal(await card.locator('.link-card-site').textContent(), 'news.example');
  assert.equal(await card.locator('.link-card-url').textContent(), NEWS);
  await p.waitForTimeout(300);
  assert.deepEqual(await previewUrls(p), []);
  await p.locator('#event-\\$s1').screenshot({ path: join(screenshotDir, 'link-card-ask-first.png') });
  await card.getByRole('button', { name: 'Load preview' }).click();
  await card.locator('.link-card-title', { hasText: 'Rain expected' }).waitFor();
  await card.locator('img.link-card-image').waitFor();
  assert.deepEqual(await previewUrls(p), [NEWS]);
  assert.deepEqual(p.outside, []);
  await p.closeAll();
});

test('code blocks are not indented by the inline-code padding', async () => {
  const p = await s.open(world([text('$c1', GENERAL, 0, 'code', { content: { safeHtml: '<p>run <code>make</code></p><pre><code>line one\nline two</code></pre>' } })]));
  await openRoom(p);
  const message = p.locator('#event-\\$c1 .formatted-message');
  await message.locator('pre code').waitFor();
  const padding = (selector) => message.locator(selector).evaluate((el) => getComputedStyle(el).paddingLeft);
  assert.equal(await padding('pre code'), '0px');
  assert.equal(await padding('p code'), '4px');
  await p.closeAll();
});
