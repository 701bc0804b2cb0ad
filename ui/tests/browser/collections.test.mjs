import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually, recorded, picture } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const SPACE = '!space:example.org';
const ABSENT = '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a';

// Summaries on the bridge's recorded answer, so their keys are the bridge's.
const template = recorded.answers.imagePacksList.packs[0];
function collection(roomId, key, name, images, extra = {}) {
  const content = { pack: { display_name: name, 'io.example.attribution': 'kept' }, images: {} };
  for (const image of images) content.images[image.shortcode] = { url: image.mxcUri, body: image.body, info: { w: 8 } };
  return {
    ...template, roomId, key, eventType: 'm.room.image_pack', name, revision: `${key}-1`, canEdit: roomId === GENERAL,
    enabledGlobally: false, contentJson: JSON.stringify(content),
    images: images.map((image) => ({ ...template.images[0], emoticon: true, sticker: true, info: { w: 8 }, ...image })),
    ...extra,
  };
}
const CAT = { shortcode: 'cat', body: 'A cat', mxcUri: 'mxc://example.org/cat' };
const DOG = { shortcode: 'dog', body: 'A dog', mxcUri: 'mxc://example.org/dog' };
function world(extra = {}) {
  return basicWorld({
    collections: {
      [GENERAL]: { canCreate: true, packs: [collection(GENERAL, 'pets', 'Pets', [CAT, DOG]), collection(SPACE, 'space-pack', 'Space things', [CAT])] },
    },
    ...extra,
  });
}

const editor = (page) => page.locator('.room-editor');
const status = (page) => editor(page).getByRole('status');
const card = (page, name) => editor(page).locator('.result-card', { hasText: name });
const payloads = async (page, name) => (await fake.commands(page, name)).map((c) => c.payload);

async function openCollections(config, size) {
  const page = await s.open(config, size);
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Room settings' }).click();
  await editor(page).locator('.editor-tabs').getByRole('button', { name: 'Collections' }).click();
  await card(page, 'Pets').waitFor();
  return page;
}

async function savedContent(page) {
  const saves = await payloads(page, 'imagePackSave');
  return saves[saves.length - 1];
}

test('the list shows each collection; a parent space\'s collection has only the switch, which names the space', async () => {
  const page = await openCollections(world());
  assert.deepEqual(await payloads(page, 'imagePacksList'), [{ roomId: GENERAL }]);
  assert.equal(await editor(page).locator('.manage-collections > p.muted').textContent(), 'Collection images are public Matrix media. PNG, JPEG and GIF uploads are limited to 4 MiB.');
  assert.deepEqual(await card(page, 'Pets').getByRole('button').allTextContents(), ['Enable globally', 'Edit collection']);
  assert.deepEqual(await card(page, 'Space things').getByRole('button').allTextContents(), ['Enable globally']);
  assert.equal(await card(page, 'Space things').locator('small').textContent(), SPACE);
  await card(page, 'Space things').getByRole('button', { name: 'Enable globally' }).click();
  await card(page, 'Space things').getByRole('button', { name: 'Disable globally' }).waitFor();
  assert.deepEqual(await payloads(page, 'imagePackGlobal'), [{ roomId: SPACE, key: 'space-pack', enabled: true, expectedRevision: 'global-1' }]);
  assert.equal((await payloads(page, 'imagePacksList')).length, 2);
  // A stale global revision reaches the status line.
  await fake.failNext(page, 'imagePackGlobal', recorded.refusals.staleGlobal);
  await card(page, 'Pets').getByRole('button', { name: 'Enable globally' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), recorded.refusals.staleGlobal));
  // Switching tabs and back keeps nothing stale: the list is loaded again.
  await editor(page).locator('.editor-tabs').getByRole('button', { name: 'Notifications' }).click();
  await editor(page).locator('.editor-tabs').getByRole('button', { name: 'Collections' }).click();
  await eventually(async () => assert.equal((await payloads(page, 'imagePacksList')).length, 3));
  await card(page, 'Pets').waitFor();
  await page.closeAll();
});

test('chosen while the room\'s details still load, the tab lists the collections once they have loaded', async () => {
  const page = await s.open(world());
  await fake.hold(page, 'roomManagement');
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Room settings' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'roomManagement'), 1));
  await editor(page).locator('.editor-tabs').getByRole('button', { name: 'Collections' }).click();
  assert.deepEqual(await payloads(page, 'imagePacksList'), [], 'nothing is asked while the editor is busy');
  await fake.release(page, 'roomManagement');
  await card(page, 'Pets').waitFor();
  await editor(page).getByRole('button', { name: 'Create collection' }).waitFor();
  assert.deepEqual(await payloads(page, 'imagePacksList'), [{ roomId: GENERAL }]);
  await page.closeAll();
});

test('each press of "Collections" loads the list again, also when it is the open tab', async () => {
  const page = await openCollections(world());
  const tab = editor(page).locator('.editor-tabs').getByRole('button', { name: 'Collections' });
  const other = editor(page).locator('.editor-tabs').getByRole('button', { name: 'Notifications' });
  const loads = async () => (await payloads(page, 'imagePacksList')).length;
  await eventually(async () => assert.equal(await loads(), 1));
  const presses = [
    // [button pressed, loads after it]
    [tab, 2],
    [tab, 3],
    [other, 3],
    [tab, 4],
  ];
  for (const [button, expected] of presses) {
    await button.click();
    await eventually(async () => assert.equal(await loads(), expected));
  }
  // After a stale-revision refusal a press shows what the server holds now.
  await card(page, 'Pets').getByRole('button', { name: 'Edit collection' }).click();
  await fake.failNext(page, 'imagePackSave', recorded.refusals.stalePack);
  await editor(page).locator('.collection-form').getByRole('button', { name: 'Save collection' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), recorded.refusals.stalePack));
  await fake.answerNext(page, 'imagePacksList', { canCreate: true, globalRevision: 'g2', packs: [collection(GENERAL, 'pets', 'Pets by Bo', [CAT])] });
  await tab.click();
  await card(page, 'Pets by Bo').waitFor();
  assert.equal(await loads(), 5);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a collection row shows its name over its whole room ID, clear of its buttons, at each width', async () => {
  const LONG = '!QwErTyUiOpAsDfGhJkLzXcVbNm0123456789:matrix.example.org';
  const config = world({ collections: { [GENERAL]: { canCreate: true, packs: [collection(GENERAL, 'pets', 'Pets', [CAT]), collection(GENERAL, 'new', 'Newcomer pack', [CAT], { roomId: LONG, canEdit: true })] } } });
  for (const width of [760, 1000, 1400]) {
    const page = await openCollections(config, { width, height: 800 });
    await card(page, 'Newcomer pack').waitFor();
    const box = await card(page, 'Newcomer pack').evaluate((row) => {
      const rect = (el) => el.getBoundingClientRect();
      const [name, id, buttons] = [row.querySelector('strong'), row.querySelector('small'), [...row.querySelectorAll('button')]];
      return {
        name: rect(name), id: rect(id), row: rect(row), firstButton: Math.min(...buttons.map((b) => rect(b).left)),
        idText: id.textContent, idHidden: id.scrollWidth > id.clientWidth + 1, rowScrolls: row.scrollWidth > row.clientWidth + 1,
      };
    });
    assert.equal(box.idText, LONG);
    assert.ok(box.id.top >= box.name.bottom - 1, `${width}: the room ID stands under the name`);
    assert.ok(box.name.right <= box.firstButton && box.id.right <= box.firstButton, `${width}: the texts end before the buttons`);
    assert.ok(!box.idHidden && !box.rowScrolls && box.id.right <= box.row.right, `${width}: nothing is cut off`);
    await page.closeAll();
  }
});

test('creating sends a new 32-digit key, the current type and the absent revision; an empty description stores the shortcode', async () => {
  const page = await openCollections(world());
  await editor(page).getByRole('button', { name: 'Create collection' }).click();
  const form = editor(page).locator('.collection-form');
  assert.equal(await form.getByRole('button', { name: 'Save collection' }).isDisabled(), true);
  await form.getByLabel('Collection name').fill('Birds');
  await form.getByLabel('Image shortcode').fill('owl_1');
  await form.getByLabel('Use as a sticker').check();
  await form.getByLabel('Image', { exact: true }).setInputFiles({ name: 'owl.png', mimeType: 'image/png', buffer: picture('owl', 8, 8) });
  await form.getByRole('button', { name: 'Save collection' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Collection saved'));
  const [upload] = await payloads(page, 'imageUpload');
  assert.equal(upload.contentType, 'image/png');
  assert.deepEqual(Buffer.from(upload.base64, 'base64'), picture('owl', 8, 8));
  const saved = await savedContent(page);
  assert.match(saved.key, /^[0-9a-f]{32}$/u);
  assert.equal(saved.eventType, 'm.room.image_pack');
  assert.equal(saved.expectedRevision, ABSENT);
  assert.deepEqual(saved.content, { pack: { display_name: 'Birds' }, images: { owl_1: { url: 'mxc://example.org/upload1', body: 'owl_1', usage: ['sticker'] } } });
  assert.equal(await editor(page).locator('.collection-form').count(), 0);
  await card(page, 'Birds').waitFor();
  await page.closeAll();
});

test('a bad shortcode uploads nothing; Undo removal keeps the image; other keys travel unchanged', async () => {
  const page = await openCollections(world());
  await card(page, 'Pets').getByRole('button', { name: 'Edit collection' }).click();
  const form = editor(page).locator('.collection-form');
  assert.equal(await form.getByLabel('Collection name').inputValue(), 'Pets');
  assert.deepEqual(await form.locator('.managed-member .member-name span').allTextContents(), ['cat · A cat', 'dog · A dog']);
  await form.getByLabel('Image shortcode').fill('bad code');
  await form.getByLabel('Image', { exact: true }).setInputFiles({ name: 'x.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a....') });
  await form.getByRole('button', { name: 'Save collection' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Choose a valid image shortcode'));
  assert.deepEqual(await payloads(page, 'imageUpload'), []);
  assert.deepEqual(await payloads(page, 'imagePackSave'), []);

  // No file: the shortcode is ignored; the name and the removals are saved.
  await editor(page).getByRole('button', { name: 'Cancel' }).click();
  await card(page, 'Pets').getByRole('button', { name: 'Edit collection' }).click();
  await form.getByLabel('Collection name').fill('Pets and more');
  await form.locator('.managed-member', { hasText: 'cat' }).getByRole('button', { name: 'Remove image' }).click();
  await form.locator('.managed-member', { hasText: 'dog' }).getByRole('button', { name: 'Remove image' }).click();
  await form.locator('.managed-member', { hasText: 'cat' }).getByRole('button', { name: 'Undo removal' }).click();
  await form.getByRole('button', { name: 'Save collection' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Collection saved'));
  const saved = await savedContent(page);
  assert.deepEqual(saved, {
    roomId: GENERAL, key: 'pets', eventType: 'm.room.image_pack', expectedRevision: 'pets-1',
    content: { pack: { display_name: 'Pets and more', 'io.example.attribution': 'kept' }, images: { cat: { url: CAT.mxcUri, body: 'A cat', info: { w: 8 } } } },
  });
  assert.deepEqual(await payloads(page, 'imageUpload'), []);
  await page.closeAll();
});

test('delete sends {} with the collection\'s key, type and revision after the confirmation', async () => {
  const page = await openCollections(world());
  await card(page, 'Pets').getByRole('button', { name: 'Edit collection' }).click();
  await editor(page).getByRole('button', { name: 'Delete collection' }).click();
  assert.equal(await editor(page).getByText('Delete this collection for everyone in the room?').count(), 1);
  await editor(page).getByRole('button', { name: 'Keep collection' }).click();
  assert.equal(await editor(page).getByText('Delete this collection for everyone in the room?').count(), 0);
  await editor(page).getByRole('button', { name: 'Delete collection' }).click();
  await editor(page).getByRole('button', { name: 'Confirm delete collection' }).click();
  await card(page, 'Pets').waitFor({ state: 'detached' });
  assert.deepEqual(await payloads(page, 'imagePackSave'), [{ roomId: GENERAL, key: 'pets', eventType: 'm.room.image_pack', expectedRevision: 'pets-1', content: {} }]);
  assert.equal(await editor(page).locator('.collection-form').count(), 0);
  await page.closeAll();
});

test('a refused save keeps the draft and shows the text; a broken global list shows its text', async () => {
  const page = await openCollections(world());
  await card(page, 'Pets').getByRole('button', { name: 'Edit collection' }).click();
  const form = editor(page).locator('.collection-form');
  await form.getByLabel('Collection name').fill('Renamed');
  await form.getByLabel('Image shortcode').fill('parrot');
  await form.getByLabel('Description').fill('A parrot');
  await form.getByLabel('Image', { exact: true }).setInputFiles({ name: 'p.jpg', mimeType: 'image/jpeg', buffer: Buffer.from([0xff, 0xd8, 0xff, 0xe0]) });
  await fake.failNext(page, 'imagePackSave', recorded.refusals.stalePack);
  await form.getByRole('button', { name: 'Save collection' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), recorded.refusals.stalePack));
  assert.equal(await form.getByLabel('Collection name').inputValue(), 'Renamed');
  assert.equal(await form.getByLabel('Image shortcode').inputValue(), 'parrot');
  // The next attempt uploads again and carries the description.
  await form.getByRole('button', { name: 'Save collection' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Collection saved'));
  assert.equal((await payloads(page, 'imageUpload')).length, 2);
  assert.deepEqual((await savedContent(page)).content.images.parrot, { url: 'mxc://example.org/upload2', body: 'A parrot', usage: ['emoticon'] });
  // After Cancel a new draft starts without removals or a file, the typed fields kept.
  await card(page, 'Renamed').getByRole('button', { name: 'Edit collection' }).click();
  await editor(page).getByRole('button', { name: 'Cancel' }).click();
  await editor(page).getByRole('button', { name: 'Create collection' }).click();
  assert.equal(await form.getByLabel('Image shortcode').inputValue(), 'parrot');
  assert.equal(await form.getByLabel('Collection name').inputValue(), '');
  await page.closeAll();

  const broken = await s.open(world({ globalListBroken: true }));
  await broken.getByRole('button', { name: 'General' }).click();
  await broken.getByRole('button', { name: 'Room settings' }).click();
  await editor(broken).locator('.editor-tabs').getByRole('button', { name: 'Collections' }).click();
  await eventually(async () => assert.equal(await status(broken).textContent(), recorded.refusals.invalidGlobalList));
  assert.equal(recorded.refusals.invalidGlobalList, 'Invalid globally enabled image collection data.');
  assert.equal(await editor(broken).locator('.result-card').count(), 0);
  await broken.closeAll();
});

test('the form and the delete confirmation a press opens stand in the window', async () => {
  const page = await openCollections(world(), { width: 1200, height: 420 });
  const inWindow = (locator) =>
    locator.evaluate((el) => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const r = el.getBoundingClientRect();
      resolve({ top: r.top, bottom: r.bottom, height: innerHeight });
    }))));
  await card(page, 'Pets').getByRole('button', { name: 'Edit collection' }).click();
  const form = await inWindow(editor(page).locator('.collection-form'));
  assert.ok(form.top >= -1 && form.top < form.height, JSON.stringify(form));
  await editor(page).getByRole('button', { name: 'Delete collection' }).click();
  const confirmation = await inWindow(editor(page).locator('.inline-confirm'));
  assert.ok(confirmation.top >= -1 && confirmation.bottom <= confirmation.height + 1, JSON.stringify(confirmation));
  await page.closeAll();
});
