import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

function gif(n, title = `Cat ${n}`) {
  return { id: n, title, url: `https://static.klipy.com/full/${n}.gif`, preview: `https://static.klipy.com/tiny/${n}.gif` };
}

const world = (extra = {}) => ({ ...basicWorld(), gifKey: 'my-key', gifResults: [gif(1), gif(2), gif(3)], ...extra });

async function openPicker(page) {
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await page.getByRole('button', { name: 'GIF picker' }).click();
  return page.getByRole('dialog');
}

test('with a key the picker opens on the featured list and a tile animates only while hovered', async () => {
  const page = await s.open(world({ gifResults: [gif(1), gif(2), gif(3, '')] }));
  const dialog = await openPicker(page);
  await dialog.getByRole('button', { name: 'Send GIF: Cat 1' }).waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'gif_key'), [{ value: null }]);
  assert.deepEqual(await fake.hostCalls(page, 'gif_search'), [{ query: '' }]);
  // A result without a title is named by the prefix alone.
  assert.equal(await dialog.getByRole('button', { name: /^Send GIF:\s*$/ }).count(), 1);
  await dialog.getByText('Powered by Klipy · Still previews keep browsing light.').waitFor();

  const tile = dialog.getByRole('button', { name: 'Send GIF: Cat 1' });
  const image = tile.locator('img');
  await eventually(async () => assert.match(decodeURIComponent(await image.getAttribute('src')), /\.png$/));
  const stills = await fake.hostCalls(page, 'gif_media');
  assert.ok(stills.every((c) => c.still === true && c.epoch === 1 && c.url.includes('/tiny/')));
  await tile.hover();
  await eventually(async () => assert.match(decodeURIComponent(await image.getAttribute('src')), /\.preview\.gif$/));
  assert.deepEqual(await fake.hostCalls(page, 'gif_animation'), [{ url: 'https://static.klipy.com/tiny/1.gif', epoch: 1 }]);
  await dialog.getByRole('searchbox', { name: 'Search GIFs' }).hover();
  await eventually(async () => assert.match(decodeURIComponent(await image.getAttribute('src')), /\.png$/));
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('without a key the notice leads to Playback settings and nothing is searched', async () => {
  const page = await s.open(world({ gifKey: null }));
  const dialog = await openPicker(page);
  await dialog.getByText('GIF search needs a provider key. Set it once in Playback settings.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Search', exact: true }).isDisabled(), true);
  await dialog.getByRole('searchbox', { name: 'Search GIFs' }).fill('cats');
  await dialog.getByRole('searchbox', { name: 'Search GIFs' }).press('Enter');
  await dialog.getByRole('button', { name: 'Configure GIF search' }).click();
  await page.getByRole('heading', { name: 'Playback', exact: true }).waitFor();
  await page.getByText('GIF search is unavailable.').waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'gif_search'), []);
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.closeAll();
});

test('no more than two stills are asked for at once', async () => {
  const many = Array.from({ length: 24 }, (_, i) => gif(i + 1));
  const page = await s.open(world({ gifResults: many }), { width: 1400, height: 1400 });
  await fake.hold(page, 'gif_media', 24);
  const dialog = await openPicker(page);
  await dialog.getByRole('button', { name: 'Send GIF: Cat 24' }).waitFor();
  await eventually(async () => assert.equal(await fake.waiting(page, 'gif_media'), 2));
  await page.waitForTimeout(100);
  assert.equal((await fake.hostCalls(page, 'gif_media')).length, 2);
  let asked = 0;
  for (let round = 0; round < 30; round += 1) {
    await eventually(async () => assert.ok((await fake.waiting(page, 'gif_media')) > 0 || asked >= 12));
    const waiting = await fake.waiting(page, 'gif_media');
    assert.ok(waiting <= 2, `${waiting} stills outstanding`);
    if (waiting === 0) break;
    asked = (await fake.hostCalls(page, 'gif_media')).length;
    await page.waitForTimeout(50);
    assert.ok((await fake.waiting(page, 'gif_media')) <= 2);
    await fake.release(page, 'gif_media');
  }
  // Every visible tile got its still, two at a time.
  assert.ok((await fake.hostCalls(page, 'gif_media')).length >= 12);
  await page.closeAll();
});

test('with reduced motion hovering keeps the still and asks for no animation', async () => {
  const page = await s.open(world());
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const dialog = await openPicker(page);
  const tile = dialog.getByRole('button', { name: 'Send GIF: Cat 1' });
  await eventually(async () => assert.match(decodeURIComponent(await tile.locator('img').getAttribute('src')), /\.png$/));
  await tile.hover();
  await tile.focus();
  await page.waitForTimeout(200);
  assert.deepEqual(await fake.hostCalls(page, 'gif_animation'), []);
  assert.match(decodeURIComponent(await tile.locator('img').getAttribute('src')), /\.png$/);
  await page.closeAll();
});

test('a picked GIF goes out alone through the outbox; closing while it is staged sends nothing', async () => {
  const page = await s.open(world());
  let dialog = await openPicker(page);
  await dialog.getByRole('button', { name: 'Send GIF: Cat 2' }).click();
  await eventually(async () => assert.equal((await fake.commands(page, 'retryOutbox')).length, 1));
  const [enqueued] = await fake.commands(page, 'enqueue');
  assert.equal(enqueued.payload.roomId, '!general:example.org');
  assert.equal(enqueued.payload.text, '');
  assert.equal(enqueued.payload.attachments.length, 1);
  assert.equal(enqueued.payload.attachments[0].contentType, 'image/gif');
  const full = (await fake.hostCalls(page, 'gif_media')).filter((c) => c.still === false);
  assert.deepEqual(full, [{ url: 'https://static.klipy.com/full/2.gif', still: false, epoch: 1 }]);
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));

  // Again, but the dialog closes while the host stages the GIF.
  dialog = await openPicker(page);
  const tile = dialog.getByRole('button', { name: 'Send GIF: Cat 3' });
  await eventually(async () => assert.match(decodeURIComponent((await tile.locator('img').getAttribute('src')) ?? ''), /\.png$/));
  await fake.hold(page, 'gif_media');
  await tile.click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'gif_media'), 1));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  await fake.release(page, 'gif_media');
  await page.waitForTimeout(200);
  assert.equal((await fake.commands(page, 'enqueue')).length, 1);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('host texts show unchanged in the error line', async () => {
  const page = await s.open(world());
  await fake.failNext(page, 'gif_search', 'Invalid GIF search response');
  const dialog = await openPicker(page);
  await dialog.getByRole('alert').filter({ hasText: 'Invalid GIF search response' }).waitFor();
  await dialog.getByRole('searchbox', { name: 'Search GIFs' }).fill('x'.repeat(250));
  assert.equal((await dialog.getByRole('searchbox', { name: 'Search GIFs' }).inputValue()).length, 200);
  await page.closeAll();
});

test('the Playback card saves the user’s key and goes back to the bundled one', async () => {
  const page = await s.open(world({ gifKey: null, gifDefaultKey: null }));
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Playback' }).click();
  await page.getByText('GIF search is unavailable.').waitFor();
  await page.getByText('Advanced GIF settings').click();
  const field = page.getByLabel('Klipy API key');
  assert.equal(await field.getAttribute('type'), 'password');
  assert.equal(await page.getByRole('button', { name: 'Save custom key' }).isDisabled(), true);
  await field.fill('bad\tkey');
  await page.getByRole('button', { name: 'Save custom key' }).click();
  await page.getByRole('status').filter({ hasText: 'Invalid GIF provider key' }).waitFor();
  await field.fill('  typed-key  ');
  await page.getByRole('button', { name: 'Save custom key' }).click();
  await page.getByRole('status').filter({ hasText: 'Custom GIF provider key saved' }).waitFor();
  await page.getByText('GIF search is ready.').waitFor();
  assert.equal(await field.inputValue(), '');
  assert.equal((await fake.state(page)).gifKey, 'typed-key');
  await page.getByRole('button', { name: 'Use bundled key' }).click();
  await page.getByRole('status').filter({ hasText: 'Using Tovan Chat’s bundled key' }).waitFor();
  await page.getByText('GIF search is unavailable.').waitFor();
  assert.deepEqual(
    (await fake.hostCalls(page, 'gif_key')).map((c) => c.value),
    [null, 'bad\tkey', '  typed-key  ', ''],
  );
  await page.closeAll();
});
