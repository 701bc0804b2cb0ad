import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, text, image, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const RANDOM = '!random:example.org';

function world(events, extra = {}) {
  const w = basicWorld(extra);
  w.timelines[GENERAL] = events;
  w.readState = {};
  return w;
}

async function openGeneral(page) {
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline article').first().waitFor();
}

test('links in messages are linked, trimmed and never navigate the page', async () => {
  const page = await s.open(
    world([
      text('$l1', GENERAL, 0, 'see https://example.org/a). ok', { content: { safeHtml: 'see https://example.org/a). ok' } }),
      text('$l2', GENERAL, 1, 'cut', {
        content: { safeHtml: '<a href="https://example.org/wiki/Foo_">https://example.org/wiki/Foo_</a>(bar) end <code>https://example.org/code</code>' },
      }),
      text('$l3', GENERAL, 2, 'room link', { content: { safeHtml: `<a href="https://matrix.to/#/${encodeURIComponent(RANDOM)}/%24r1">the random room</a>` } }),
      text('$l4', GENERAL, 3, 'user link', { content: { safeHtml: '<a href="https://matrix.to/#/%40cy%3Aexample.org">Cy</a>' } }),
      text('$l5', GENERAL, 4, 'other', { content: { safeHtml: '<a href="ftp://files.example.org/x">files</a> <img src="https://evil.example/p.png" alt="[picture]">' } }),
    ]),
  );
  const outside = [];
  page.on('request', (request) => {
    if (!request.url().startsWith('http://127.0.0.1')) outside.push(request.url());
  });
  await openGeneral(page);
  const first = page.locator('#event-\\$l1 .formatted-message');
  await first.locator('a').waitFor();
  assert.equal(await first.locator('a').getAttribute('href'), 'https://example.org/a');
  assert.equal(await first.locator('a').getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await first.textContent(), 'see https://example.org/a). ok');
  // A link cut short at a parenthesis is mended; addresses in code stay text.
  const cut = page.locator('#event-\\$l2 .formatted-message');
  await eventually(async () => assert.equal(await cut.locator('a').first().getAttribute('href'), 'https://example.org/wiki/Foo_(bar)'));
  assert.equal(await cut.textContent(), 'https://example.org/wiki/Foo_(bar) end https://example.org/code');
  assert.equal(await cut.locator('a').count(), 1);
  // An image that is not a custom emoji shows as its alternative text.
  assert.equal(await page.locator('#event-\\$l5 img').count(), 0);
  await page.getByText('[picture]').waitFor();
  assert.deepEqual(outside, [], 'a picture in a message body is never fetched');

  const url = page.url();
  await first.locator('a').click();
  await eventually(async () => assert.deepEqual(await fake.hostCalls(page, 'open_link'), [{ url: 'https://example.org/a' }]));
  await page.locator('#event-\\$l5 a').click();
  await eventually(async () => assert.equal((await fake.hostCalls(page, 'open_link')).length, 2));
  await page.getByRole('status').filter({ hasText: 'Unsupported external link' }).waitFor();
  assert.equal(page.url(), url);
  // A middle or modified click opens no page of its own either.
  await first.locator('a').click({ button: 'middle' });
  await first.locator('a').click({ modifiers: ['Control'] });
  await page.waitForTimeout(150);
  assert.equal(page.context().pages().length, 1);
  assert.equal(page.url(), url);

  // A user permalink opens or creates the direct chat.
  await page.locator('#event-\\$l4 a').click();
  await page.locator('.conversation-header h1', { hasText: '@cy:example.org' }).waitFor();
  assert.deepEqual((await fake.commands(page, 'openOrCreateDirectRoom'))[0].payload, { userId: '@cy:example.org' });
  // A permalink to a joined room opens it at the event.
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('#event-\\$l3 a').click();
  await page.locator('.conversation-header h1', { hasText: 'Random' }).waitFor();
  assert.deepEqual((await fake.commands(page, 'timelinePage')).filter((c) => c.payload.eventId).at(-1).payload, { roomId: RANDOM, limit: 50, eventId: '$r1' });
  assert.equal(page.url(), url);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('replies show the original through the preview, reactions toggle through their commands', async () => {
  const page = await s.open(
    world(
      [
        text('$a1', GENERAL, 0, 'Lunch at noon?', {
          reactions: [
            { emoji: '👍', count: 2, isMine: true, senderDisplayNames: ['Me Myself', 'Bo'] },
            { emoji: '🎉', count: 1, isMine: false, senderDisplayNames: ['Bo'] },
          ],
        }),
        text('$a2', GENERAL, 1, 'Yes!', { replyToEventId: '$a1', senderId: '@bo:example.org', senderDisplayName: 'Bo' }),
        text('$a3', GENERAL, 2, 'And this', { replyToEventId: '$old', senderId: '@bo:example.org', senderDisplayName: 'Bo' }),
        text('$a4', GENERAL, 3, 'gone', { replyToEventId: '$missing', senderId: '@bo:example.org', senderDisplayName: 'Bo' }),
      ],
      {},
    ),
  );
  await page.evaluate(() => {
    window.__FAKE_CONFIG__.replyTargets = {};
  });
  await page.evaluate(() => {
    window.__fake.answerNext('replyPreview', {
      eventId: '$old', roomId: '!general:example.org', senderId: '@cy:example.org', senderDisplayName: 'Cy', senderAvatarPath: null,
      timestampUnixMs: 0, reactions: [], content: { kind: 'text', body: '> <@ann:example.org> earlier words\n\nthe  real\nanswer' },
    });
  });
  await openGeneral(page);
  const loaded = page.locator('#event-\\$a2 .reply-reference');
  await loaded.waitFor();
  assert.equal(await loaded.locator('.reply-excerpt').textContent(), 'Lunch at noon?');
  const fetched = page.locator('#event-\\$a3 .reply-reference');
  await fetched.waitFor();
  assert.equal(await fetched.locator('.reply-excerpt').textContent(), 'the real answer');
  assert.equal(await fetched.locator('.reply-sender').textContent(), 'Cy');
  await page.locator('#event-\\$a4').getByText('Original message unavailable').waitFor();
  const previews = (await fake.commands(page, 'replyPreview')).map((c) => c.payload.eventId).sort();
  assert.deepEqual(previews, ['$missing', '$old']);
  await page.locator('#event-\\$a4').getByRole('button', { name: 'Retry reply preview' }).click();
  await eventually(async () => assert.equal((await fake.commands(page, 'replyPreview')).length, 3));

  const chips = page.locator('#event-\\$a1 .reaction');
  assert.deepEqual(await chips.allTextContents(), ['👍 2', '🎉 1']);
  assert.equal(await chips.nth(0).getAttribute('title'), 'Me Myself, Bo');
  assert.equal(await page.locator('#event-\\$a1 .reaction.own').count(), 1);
  const before = (await fake.commands(page, 'timelinePage')).length;
  await chips.nth(0).click();
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'removeReaction'))[0]?.payload, { roomId: GENERAL, eventId: '$a1', emoji: '👍' }));
  await chips.nth(1).click();
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'sendReaction'))[0]?.payload, { roomId: GENERAL, eventId: '$a1', emoji: '🎉' }));
  await eventually(async () => assert.equal((await fake.commands(page, 'timelinePage')).length, before + 2));
  await page.closeAll();
});

const DAMAGED_STORE = "This device's encryption store is damaged, so this message cannot be decrypted here.";

test('media tiles load near the view through the bound caller; galleries lay out their tiles', async () => {
  const gallery = Array.from({ length: 12 }, (_, i) => image(`$p${i}`, GENERAL, 1, `photo${i}.png`, 'album-1'));
  const page = await s.open(
    world([
      image('$one', GENERAL, 0, 'single.png', null, { content: { caption: 'A lone photo', safeHtml: 'A lone photo', width: 1120, height: 420 } }),
      ...gallery,
      text('$f', GENERAL, 2, 'report.pdf', {
        content: { kind: 'media', mediaKind: 'File', body: 'report.pdf', mxcUri: 'mxc://example.org/report', contentType: 'application/pdf', localPath: null, sourceJson: null },
      }),
      text('$e', GENERAL, 3, 'Encrypted message', { content: { kind: 'encrypted', body: 'Encrypted message' } }),
      text('$d', GENERAL, 3, 'Encrypted message', {
        content: { kind: 'encrypted', body: 'Encrypted message', reason: DAMAGED_STORE, recoveryKeyRequired: false },
      }),
      text('$j', GENERAL, 4, '🇫🇷', { content: { safeHtml: '🇫🇷' } }),
      text('$k', GENERAL, 5, '👍👍', { content: { safeHtml: '👍👍' } }),
    ]),
  );
  await openGeneral(page);
  const single = page.locator('#event-\\$one');
  await single.locator('img').waitFor();
  assert.equal(await single.locator('img').getAttribute('alt'), 'A lone photo');
  assert.match(await single.locator('img').getAttribute('src'), /\/asset\/%2Fcache%2Fmedia%2Fsingle\.png$/);
  assert.equal(await single.locator('.media-image').evaluate((el) => el.style.getPropertyValue('--image-width')), '560px');
  await single.getByText('A lone photo', { exact: true }).waitFor();
  const downloads = await fake.commands(page, 'downloadMedia');
  assert.deepEqual(downloads.find((d) => d.payload.body === 'single.png').payload, { body: 'single.png', mxcUri: 'mxc://example.org/single.png', contentType: 'image/png', sourceJson: null });
  assert.deepEqual([...new Set(downloads.map((d) => d.epoch))], [1]);
  assert.deepEqual((await fake.hostCalls(page, 'approve_media')).find((c) => c.path.endsWith('single.png')), { path: '/cache/media/single.png' });

  const grid = page.locator('#event-\\$p0 .media-grid.gallery');
  await grid.waitFor();
  assert.equal(await grid.locator('.media-tile').count(), 9);
  assert.equal(await grid.evaluate((el) => [el.style.getPropertyValue('--gallery-columns'), el.style.getPropertyValue('--gallery-row')].join(' ')), '3 108px');
  assert.equal(await grid.locator('.gallery-more').textContent(), '+3 more');
  assert.equal(await grid.locator('.media-tile').nth(8).locator('.media-image').getAttribute('aria-label'), 'Open gallery, 12 images');
  assert.equal(await grid.locator('.gallery-lead').count(), 0);

  // A file loads when asked and is saved through the host.
  await page.getByRole('button', { name: 'report.pdf', exact: true }).click();
  await eventually(async () => assert.deepEqual(await fake.hostCalls(page, 'save_media'), [{ path: '/cache/media/report', name: 'report.pdf' }]));

  await page.locator('#event-\\$e').getByText('🔒 Encrypted message · Restore keys in Security settings.').waitFor();
  // A damaged store is no missing key: the item gives its own reason and sends nobody to restore keys.
  assert.equal(await page.locator('#event-\\$d .encrypted-notice').textContent(), `🔒 Encrypted message · ${DAMAGED_STORE}`);
  assert.equal(await page.locator('#event-\\$j .formatted-message.jumbo').count(), 1);
  assert.equal(await page.locator('#event-\\$k .formatted-message.jumbo').count(), 0);
  await page.closeAll();
});

test('a failed media load shows its text and retries', async () => {
  const page = await s.open(world([image('$one', GENERAL, 0, 'single.png', null)]));
  await page.evaluate(() => window.__fake.answerNext('downloadMedia', null));
  await openGeneral(page);
  await page.getByText('This attachment is unavailable. Restore encryption keys or try again.').waitFor();
  await page.locator('#event-\\$one').getByRole('button', { name: 'Retry' }).click();
  await page.locator('#event-\\$one img').waitFor();
  await page.closeAll();
});

test('a shown picture whose item gains its downloaded copy shows again from that copy', async () => {
  const page = await s.open(world([image('$one', GENERAL, 0, 'single.png', null)]));
  await openGeneral(page);
  await page.locator('#event-\\$one img').waitFor();
  await page.evaluate((roomId) => {
    window.__fake.state.timelines[roomId][0].content.localPath = '/cache/media/kept.png';
    window.__fake.emit('matrix-events', { epoch: 1, events: [{ kind: 'syncDelta', timelineRoomIds: [roomId] }] });
  }, GENERAL);
  await eventually(async () =>
    assert.match((await page.locator('#event-\\$one img').getAttribute('src', { timeout: 200 })) ?? '', /kept\.png$/),
  );
  assert.deepEqual((await fake.hostCalls(page, 'approve_media')).at(-1), { path: '/cache/media/kept.png' });
  await page.closeAll();
});

test('custom emoji images load by their mxc URI and fall back to their text', async () => {
  const page = await s.open(
    world([
      text('$c', GENERAL, 0, ':wave:', { content: { safeHtml: 'hi <img data-mx-emoticon src="mxc://example.org/wave" alt=":wave:"> <img data-mx-emoticon src="mxc://example.org/gone" alt=":gone:">' } }),
    ]),
  );
  await openGeneral(page);
  await eventually(async () => assert.equal((await fake.commands(page, 'customMedia')).length, 2));
  const requests = (await fake.commands(page, 'customMedia')).map((c) => c.payload);
  const wave = requests.find((r) => r.mxcUri === 'mxc://example.org/wave');
  const gone = requests.find((r) => r.mxcUri === 'mxc://example.org/gone');
  assert.equal(wave.size, 128);
  assert.equal(wave.original, false);
  await fake.emit(page, 'matrix-events', {
    epoch: 1,
    events: [{ kind: 'syncDelta', customImageUpdates: [{ key: wave.requestId, localPath: '/cache/media/wave.png' }, { key: gone.requestId, error: '' }] }],
  });
  const img = page.locator('#event-\\$c img.inline-emoji');
  await eventually(async () => assert.match((await img.getAttribute('src')) ?? '', /wave\.png$/));
  await eventually(async () => assert.equal(await page.locator('#event-\\$c .formatted-message').textContent(), 'hi  :gone:'));
  await page.closeAll();
});

test('emoji images whose source fails the content URI check show their text and load nothing', async () => {
  const page = await s.open(
    world([
      text('$bad', GENERAL, 0, 'x', { content: { safeHtml: 'hi <img data-mx-emoticon src="MXC://example.org/wave" alt=":upper:"> <img data-mx-emoticon src="mxc://example.org/b/../c" alt=":dots:">' } }),
    ]),
  );
  await openGeneral(page);
  await eventually(async () => assert.equal(await page.locator('#event-\\$bad .formatted-message').textContent(), 'hi :upper: :dots:'));
  await page.waitForTimeout(150);
  assert.equal((await fake.commands(page, 'customMedia')).length, 0);
  await page.closeAll();
});

test('own messages offer editing; others do not', async () => {
  const page = await s.open(world([text('$mine', GENERAL, 0, 'mine', { senderId: ME }), text('$theirs', GENERAL, 5, 'theirs')]));
  await openGeneral(page);
  await page.locator('#event-\\$mine').hover();
  await page.locator('#event-\\$mine').getByRole('button', { name: 'Edit message' }).waitFor();
  await page.locator('#event-\\$theirs').hover();
  assert.equal(await page.locator('#event-\\$theirs').getByRole('button', { name: 'Edit message' }).count(), 0);
  await page.closeAll();
});

test('a picture far above the visible messages waits until it comes near', async () => {
  const chatter = Array.from({ length: 45 }, (_, i) => text(`$t${i}`, GENERAL, 10 + i * 2, `line ${i}`));
  const page = await s.open(world([image('$far', GENERAL, 0, 'far.png', null), ...chatter]), { width: 1000, height: 700 });
  await openGeneral(page);
  await page.getByText('line 44').waitFor();
  await page.waitForTimeout(200);
  const geometry = await page.evaluate(() => {
    const box = document.querySelector('.timeline');
    const tile = document.querySelector('#event-\\$far');
    return { height: box.clientHeight, distance: box.getBoundingClientRect().top - tile.getBoundingClientRect().bottom };
  });
  const margin = Math.min(2400, Math.max(1200, 2 * geometry.height));
  assert.ok(geometry.distance > margin + 200, `the tile starts ${geometry.distance} px away`);
  assert.equal((await fake.commands(page, 'downloadMedia')).length, 0);
  // Scroll until the tile is just inside the margin.
  await page.evaluate((by) => document.querySelector('.timeline').scrollBy(0, -by), geometry.distance - margin + 50);
  await eventually(async () => assert.equal((await fake.commands(page, 'downloadMedia')).length, 1));
  await page.closeAll();
});

test('a sticker is drawn whole at its own size within the sticker bounds, without the attachment buttons, with or without a size in its info', async () => {
  // The test server's pictures are 320 × 240: larger than the bounds, so they are scaled down whole.
  const cases = [
    ['$s1', 'no size', { width: null, height: null }],
    ['$s2', 'a size the picture does not have', { width: 64, height: 640 }],
  ];
  const events = cases.map(([id, name, size], i) => image(id, GENERAL, i, name, null, { content: { isSticker: true, ...size } }));
  const page = await s.open(world(events));
  await openGeneral(page);
  await eventually(async () => assert.equal(await page.locator('img.sticker-image').count(), cases.length));
  for (const [index, [, name]] of cases.entries()) {
    const sticker = page.locator('img.sticker-image').nth(index);
    await eventually(async () => assert.ok(await sticker.evaluate((img) => img.complete && img.naturalWidth > 0), name));
    const drawn = await sticker.evaluate((img) => {
      const box = img.getBoundingClientRect();
      return { width: box.width, height: box.height, natural: [img.naturalWidth, img.naturalHeight], fit: getComputedStyle(img).objectFit };
    });
    assert.deepEqual(drawn.natural, [320, 240], name);
    assert.equal(Math.round(drawn.width), 256, name);
    assert.equal(Math.round(drawn.height), 192, name);
    assert.notEqual(drawn.fit, 'cover', name);
  }
  assert.equal(await page.locator('.media-save').count(), 0);
  assert.equal(await page.locator('button.media-image').count(), 0);
  await page.locator('img.sticker-image').first().click();
  assert.equal(await page.locator('dialog[open]').count(), 0);
  await page.closeAll();
});
