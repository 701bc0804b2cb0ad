import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually, recorded } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const template = recorded.answers.imagePacksList.packs[0];

function image(shortcode, extra = {}) {
  return { ...template.images[0], shortcode, body: `The ${shortcode}`, mxcUri: `mxc://example.org/${shortcode}`, emoticon: true, sticker: true, info: { w: 8, h: 8 }, ...extra };
}
function pack(key, name, images) {
  return { ...template, roomId: GENERAL, key, name, revision: `${key}-1`, images };
}
function world(packs = [pack('pets', 'Pets', [image('cat'), image('dog', { emoticon: false })])], extra = {}) {
  return basicWorld({ collections: { [GENERAL]: { canCreate: true, packs } }, ...extra });
}

const picker = (page) => page.locator('.emoji-picker');
const section = (page, name) => picker(page).getByRole('region', { name, exact: true });
const tiles = (page, name) => section(page, name).locator('.picker-grid > button');
const labels = (page, name) => tiles(page, name).evaluateAll((all) => all.map((b) => b.getAttribute('aria-label')));
const payloads = async (page, name) => (await fake.commands(page, name)).map((c) => c.payload);
const search = (page) => picker(page).getByRole('searchbox', { name: 'Search emoji' });

async function openGeneral(config) {
  const page = await s.open(config);
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  return page;
}

async function openPicker(page) {
  await page.getByRole('button', { name: 'Emoji and stickers' }).click();
  await tiles(page, 'All emoji').first().waitFor();
}

async function openReaction(page, eventId) {
  const message = page.locator(`#event-\\${eventId}`);
  await message.hover();
  await message.getByRole('button', { name: 'React' }).click();
  await tiles(page, 'All emoji').first().waitFor();
}

// A catalog of `count` untoned entries, served in place of the embedded one.
async function serveCatalog(page, count) {
  const entries = Array.from({ length: count }, (_, i) => ({
    unicode: String.fromCodePoint(0x1f600 + (i % 64)) + String.fromCodePoint(0x2460 + Math.floor(i / 64)),
    label: `thing ${i}`, category: i % 2 ? 'nature' : 'people', assetKey: '1f600', tags: [], shortcodes: [`thing_${i}`], tones: [],
  }));
  await page.route('**/emoji-catalog.json', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ unicodeVersion: '17.0', twemojiVersion: '17.0.0', entries }) }),
  );
}

test('searching between colons finds the same as without; the categories stand in catalog order', async () => {
  const page = await openGeneral(world());
  await openPicker(page);
  const categories = await picker(page).getByRole('combobox', { name: 'Emoji category' }).locator('option').allTextContents();
  assert.deepEqual(categories, ['All emoji', 'people', 'nature', 'foods', 'places', 'activity', 'objects', 'symbols', 'flags']);
  const found = {};
  for (const text of ['thumbsup', ':thumbsup:']) {
    await search(page).fill(text);
    await eventually(async () => assert.ok((await labels(page, 'All emoji')).length < 20));
    found[text] = await labels(page, 'All emoji');
  }
  assert.deepEqual(found[':thumbsup:'], found.thumbsup);
  assert.deepEqual(found.thumbsup, ['thumbs up']);
  // The pictures are the embedded 72-pixel files, drawn smaller.
  const picture = tiles(page, 'All emoji').first().locator('img');
  await eventually(async () => assert.equal(await picture.evaluate((img) => img.naturalWidth), 72));
  assert.equal(await picture.getAttribute('src'), '/emoji/1f44d.png');
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('tone filters: default hides toned forms, all shows them, one tone lists each emoji once in it', async () => {
  const page = await openGeneral(world());
  await openPicker(page);
  const tone = picker(page).getByRole('combobox', { name: 'Default skin tone' });
  assert.deepEqual(await tone.locator('option').allTextContents(), ['All tones', 'Default tone', 'Light', 'Medium-light', 'Medium', 'Medium-dark', 'Dark']);
  const cases = [
    ['waving hand', 'Default tone', ['waving hand']],
    ['waving hand', 'All tones', ['waving hand', ...['light', 'medium-light', 'medium', 'medium-dark', 'dark'].map((t) => `waving hand: ${t} skin tone`)]],
    ['backhand index pointing left', 'Light', ['backhand index pointing left: light skin tone']],
    // The two hands carry the tag "handshake"; the mixed-tone handshake is left out.
    ['handshake', 'Light', ['rightwards hand: light skin tone', 'leftwards hand: light skin tone', 'handshake: light skin tone']],
    ['handshake', 'All tones', null],
  ];
  for (const [text, choice, expected] of cases) {
    await tone.selectOption({ label: choice });
    await search(page).fill(text);
    await eventually(async () => {
      const shown = await labels(page, 'All emoji');
      if (expected) assert.deepEqual(shown, expected, `${text} / ${choice}`);
      else assert.ok(shown.includes('handshake: light skin tone, medium skin tone') && shown.filter((l) => l.startsWith('handshake')).length === 26);
    });
  }
  await page.closeAll();
});

test('300 matches show 128 tiles at a time; typing resets the count, changing the category does not', async () => {
  const page = await openGeneral(world());
  await serveCatalog(page, 300);
  await openPicker(page);
  const more = picker(page).getByRole('button', { name: /^More emoji/ });
  assert.equal(await tiles(page, 'All emoji').count(), 128);
  assert.equal(await more.textContent(), 'More emoji · 172 remaining');
  await more.click();
  await eventually(async () => assert.equal(await tiles(page, 'All emoji').count(), 256));
  assert.equal(await more.textContent(), 'More emoji · 44 remaining');
  await more.click();
  await eventually(async () => assert.equal(await tiles(page, 'All emoji').count(), 300));
  assert.equal(await more.count(), 0);
  // 150 people entries: all still shown after the category changes.
  await picker(page).getByRole('combobox', { name: 'Emoji category' }).selectOption('people');
  await eventually(async () => assert.equal(await tiles(page, 'All emoji').count(), 150));
  await search(page).fill('thing');
  await eventually(async () => assert.equal(await tiles(page, 'All emoji').count(), 128));
  assert.equal(await more.textContent(), 'More emoji · 22 remaining');
  await page.closeAll();
});

test('frequently used: by count then newest, eight at most, a key without U+FE0F finds its entry, images from the record', async () => {
  const usage = {
    '😀': { count: 5, lastUsed: 100 },
    '🎉': { count: 5, lastUsed: 200 },
    '❤': { count: 9, lastUsed: 1 },
    'mxc://example.org/cat': { count: 7, lastUsed: 1, image: image('cat'), pack: pack('pets', 'Pets', []) },
    ':dog:': { count: 6, lastUsed: 1 },
    '🐱': { count: 4, lastUsed: 1 },
    '🐶': { count: 3, lastUsed: 1 },
    '🍎': { count: 2, lastUsed: 1 },
    '🚀': { count: 1, lastUsed: 1 },
  };
  const page = await openGeneral(world([pack('pets', 'Pets', [image('cat'), image('dog')])], { features: { emojiUsage: usage } }));
  await openPicker(page);
  await eventually(async () =>
    assert.deepEqual(await labels(page, 'Frequently used'), ['red heart', 'The cat', 'The dog', 'party popper', 'grinning face', 'cat face', 'dog face', 'red apple']),
  );
  // The search filters catalog keys by label; category and tone do not apply.
  await picker(page).getByRole('combobox', { name: 'Emoji category' }).selectOption('flags');
  await picker(page).getByRole('combobox', { name: 'Default skin tone' }).selectOption({ label: 'Dark' });
  await search(page).fill('face');
  await eventually(async () => assert.deepEqual(await labels(page, 'Frequently used'), ['The cat', 'grinning face', 'cat face', 'dog face']));
  // Picking a frequent key hands on the key itself.
  await search(page).fill('');
  await tiles(page, 'Frequently used').first().click();
  await eventually(async () => assert.deepEqual(await payloads(page, 'emojiUsage'), [{ emoji: '❤', image: null, pack: null }]));
  assert.equal(await page.getByRole('textbox', { name: 'Message' }).inputValue(), '❤');
  await page.closeAll();
});

test('a pick inserts into the draft, records the use, refreshes the snapshot and closes; a pack image inserts its token', async () => {
  const page = await openGeneral(world());
  const field = page.getByRole('textbox', { name: 'Message' });
  await field.fill('Hello ');
  await openPicker(page);
  await search(page).fill(':thumbsup:');
  await tiles(page, 'All emoji').first().click();
  await picker(page).waitFor({ state: 'detached' });
  assert.equal(await field.inputValue(), 'Hello 👍️');
  assert.deepEqual(await payloads(page, 'emojiUsage'), [{ emoji: '👍️', image: null, pack: null }]);
  // The next opening sees the new count.
  await openPicker(page);
  await eventually(async () => assert.deepEqual(await labels(page, 'Frequently used'), ['thumbs up']));
  assert.deepEqual(await labels(page, 'Custom emoji'), ['Pets · The cat']);
  await tiles(page, 'Custom emoji').first().click();
  await picker(page).waitFor({ state: 'detached' });
  assert.equal(await field.inputValue(), 'Hello 👍️:cat:');
  const [register] = await payloads(page, 'registerEmoji');
  assert.equal(register.roomId, GENERAL);
  assert.equal(register.editingEventId, null);
  assert.equal(register.image.mxcUri, 'mxc://example.org/cat');
  assert.equal(register.pack.key, 'pets');
  assert.deepEqual((await payloads(page, 'emojiUsage'))[1].emoji, 'mxc://example.org/cat');
  await eventually(async () => assert.equal((await fake.state(page)).features.drafts[GENERAL]?.text, 'Hello 👍️:cat:'));
  await page.closeAll();
});

test('reacting: no mode list, a pick sends the reaction for the message; a failed pick keeps the dialog with the text', async () => {
  const page = await openGeneral(world());
  await openReaction(page, '$g2');
  assert.equal(await page.getByRole('heading', { name: 'Add reaction' }).count(), 1);
  assert.equal(await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).count(), 0);
  await search(page).fill('party popper');
  await fake.failNext(page, 'sendReaction', 'Event id and emoji are required.');
  await tiles(page, 'All emoji').first().click();
  await picker(page).getByRole('alert').filter({ hasText: 'Event id and emoji are required.' }).waitFor();
  assert.deepEqual(await payloads(page, 'emojiUsage'), []);
  await tiles(page, 'All emoji').first().click();
  await picker(page).waitFor({ state: 'detached' });
  assert.deepEqual((await payloads(page, 'sendReaction')).at(-1), { roomId: GENERAL, eventId: '$g2', emoji: '🎉' });
  assert.deepEqual(await payloads(page, 'emojiUsage'), [{ emoji: '🎉', image: null, pack: null }]);
  // A custom emoji reacts with its picture's URI; the context menu opens the same dialog.
  await page.locator('#event-\\$g4').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Add reaction' }).click();
  await tiles(page, 'Custom emoji').first().click();
  await picker(page).waitFor({ state: 'detached' });
  assert.deepEqual((await payloads(page, 'sendReaction')).at(-1), { roomId: GENERAL, eventId: '$g4', emoji: 'mxc://example.org/cat' });
  await page.closeAll();
});

test('a failed insertion keeps the dialog open with the command\'s text and records nothing', async () => {
  const page = await openGeneral(world());
  await openPicker(page);
  await fake.failNext(page, 'registerEmoji', 'This draft already uses 128 custom emoji');
  await tiles(page, 'Custom emoji').first().click();
  await picker(page).getByRole('alert').filter({ hasText: 'This draft already uses 128 custom emoji' }).waitFor();
  assert.equal(await page.getByRole('textbox', { name: 'Message' }).inputValue(), '');
  assert.deepEqual(await payloads(page, 'emojiUsage'), []);
  assert.equal(await tiles(page, 'Custom emoji').first().isEnabled(), true);
  await page.closeAll();
});

test('stickers: the same sticker to the same room reuses its transaction ID, another sticker gets a new one', async () => {
  const page = await openGeneral(world([pack('pets', 'Pets', [image('cat'), image('dog', { emoticon: false })])]));
  await openPicker(page);
  await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).selectOption('stickers');
  assert.equal(await section(page, 'All emoji').count(), 0);
  assert.deepEqual(await labels(page, 'Stickers'), ['Pets · The cat', 'Pets · The dog']);
  const send = async (name) => {
    if (!(await picker(page).count())) {
      await openPicker(page);
      await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).selectOption('stickers');
    }
    await section(page, 'Stickers').getByRole('button', { name: `Pets · The ${name}` }).click();
    await picker(page).waitFor({ state: 'detached' });
  };
  await send('cat');
  await send('cat');
  await send('dog');
  await send('cat');
  const sent = await payloads(page, 'stickerSend');
  assert.deepEqual(Object.keys(sent[0]).sort(), ['body', 'info', 'mxcUri', 'roomId', 'transactionId']);
  assert.deepEqual({ ...sent[0], transactionId: '' }, { roomId: GENERAL, mxcUri: 'mxc://example.org/cat', body: 'The cat', info: { w: 8, h: 8 }, transactionId: '' });
  assert.equal(sent[1].transactionId, sent[0].transactionId);
  assert.notEqual(sent[2].transactionId, sent[1].transactionId);
  assert.notEqual(sent[3].transactionId, sent[0].transactionId);
  assert.equal(Object.keys((await fake.state(page)).stickers).length, 3);
  assert.deepEqual((await payloads(page, 'emojiUsage')).map((p) => p.emoji), Array(4).fill(0).map((_, i) => (i === 2 ? 'mxc://example.org/dog' : 'mxc://example.org/cat')));
  // A room without stickers says where to add them.
  await openPicker(page);
  await search(page).fill('nothing like this');
  await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).selectOption('stickers');
  await picker(page).getByText('Add a sticker collection in Room settings → Collections.').waitFor();
  await page.closeAll();
});

test('a pack list failure shows its text and a retry while the catalog works; an older answer after a newer request is ignored', async () => {
  const page = await openGeneral(world());
  await fake.failNext(page, 'imagePacksList', 'Only joined rooms can be listed');
  await openPicker(page);
  const failure = picker(page).locator('.picker-pack-error');
  await failure.getByText('Custom collections: Only joined rooms can be listed').waitFor();
  assert.ok((await tiles(page, 'All emoji').count()) > 0);
  // The first retry is held; the second answers at once; the held one then arrives with other packs.
  await fake.hold(page, 'imagePacksList');
  await failure.getByRole('button', { name: 'Retry custom emoji' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'imagePacksList'), 1));
  await failure.getByRole('button', { name: 'Retry custom emoji' }).click();
  await eventually(async () => assert.deepEqual(await labels(page, 'Custom emoji'), ['Pets · The cat']));
  assert.equal(await failure.count(), 0);
  await fake.answerNext(page, 'imagePacksList', { packs: [pack('old', 'Old', [image('stale')])], canCreate: true, globalRevision: 'global-1' });
  await fake.release(page, 'imagePacksList');
  await eventually(async () => assert.equal((await fake.calls(page)).filter((c) => c === 'command:imagePacksList').length, 3));
  await page.waitForTimeout(100);
  assert.deepEqual(await labels(page, 'Custom emoji'), ['Pets · The cat']);
  // An answer after the picker closed changes nothing.
  await fake.hold(page, 'imagePacksList');
  await page.keyboard.press('Escape');
  await openPicker(page);
  await page.keyboard.press('Escape');
  await picker(page).waitFor({ state: 'detached' });
  await fake.release(page, 'imagePacksList');
  await page.waitForTimeout(100);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('hostile pack data: no picture without a Matrix URI, info of any type goes out as an object, a 200-image pack grows by 24', async () => {
  const hostile = [
    image('web', { mxcUri: 'https://evil.example/x.png', info: [1, 2] }),
    image('none', { mxcUri: undefined, info: 'text' }),
    image('number', { info: 7 }),
    image('nil', { info: null, body: '<img src=x onerror=alert(1)>' }),
  ];
  const many = Array.from({ length: 200 }, (_, i) => image(`e${i}`));
  const page = await openGeneral(world([pack('odd', 'Odd', hostile), pack('big', 'Big', many)]));
  await openPicker(page);
  await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).selectOption('stickers');
  assert.equal(await tiles(page, 'Stickers').count(), 24);
  // Only real Matrix media are asked for; the others show their initial.
  await eventually(async () => assert.ok((await payloads(page, 'customMedia')).length >= 20));
  const asked = (await payloads(page, 'customMedia')).map((p) => p.mxcUri);
  assert.ok(asked.every((uri) => uri.startsWith('mxc://example.org/')), asked.join(' '));
  assert.equal(await picker(page).locator('img[src*="evil"]').count(), 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.emoji-picker img[onerror]').length), 0);
  const more = picker(page).getByRole('button', { name: 'More custom images' });
  await more.click();
  await eventually(async () => assert.equal(await tiles(page, 'Stickers').count(), 48));
  await search(page).fill('the');
  await eventually(async () => assert.equal(await tiles(page, 'Stickers').count(), 24));
  await search(page).fill('');
  for (const name of ['Odd · The number', 'Odd · <img src=x onerror=alert(1)>']) {
    if (!(await picker(page).count())) {
      await openPicker(page);
      await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).selectOption('stickers');
    }
    await section(page, 'Stickers').getByRole('button', { name, exact: true }).click();
    await picker(page).waitFor({ state: 'detached' });
  }
  const sent = await payloads(page, 'stickerSend');
  assert.deepEqual(sent.map((p) => [p.mxcUri, p.info]), [['mxc://example.org/number', {}], ['mxc://example.org/nil', {}]]);
  assert.equal(sent[1].body, '<img src=x onerror=alert(1)>');
  // The array-info sticker without a Matrix URI is refused by the command, and the dialog stays.
  await openPicker(page);
  await picker(page).getByRole('combobox', { name: 'Emoji or stickers' }).selectOption('stickers');
  await section(page, 'Stickers').getByRole('button', { name: 'Odd · The web', exact: true }).click();
  await picker(page).getByRole('alert').filter({ hasText: 'Invalid sticker URI' }).waitFor();
  assert.deepEqual((await payloads(page, 'stickerSend')).at(-1).info, {});
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('editing: a pick is appended to the edit text and registers against the edited event', async () => {
  const page = await openGeneral(world());
  const message = page.locator('#event-\\$g3');
  await message.hover();
  await message.getByRole('button', { name: 'Edit message' }).click();
  const field = page.getByRole('textbox', { name: 'Edit message text or caption' });
  await field.waitFor();
  await openPicker(page);
  await tiles(page, 'Custom emoji').first().click();
  await picker(page).waitFor({ state: 'detached' });
  assert.equal(await field.inputValue(), 'Meeting notes are up:cat:');
  assert.equal((await payloads(page, 'registerEmoji'))[0].editingEventId, '$g3');
  await field.press('Enter');
  await eventually(async () => assert.equal((await payloads(page, 'editMessage'))[0]?.body, 'Meeting notes are up:cat:'));
  await page.closeAll();
});
