import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, image } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';

function world() {
  const w = basicWorld();
  w.timelines[GENERAL] = Array.from({ length: 4 }, (_, i) =>
    image(`$p${i}`, GENERAL, 1, `photo${i}.png`, 'album', { content: { fileName: `photo${i}.png`, caption: i === 2 ? 'The lake' : null } }),
  );
  w.readState = {};
  return w;
}

test('an image tile opens the gallery viewer at that image; arrows, zoom, save and copy work', async () => {
  const page = await s.open(world(), { width: 1000, height: 720 });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('#event-\\$p0 .media-tile img').first().waitFor();
  await page.locator('#event-\\$p0 .media-tile').nth(2).locator('.media-image').click();
  const viewer = page.getByRole('dialog', { name: 'gallery' });
  await viewer.locator('.viewer-counter').waitFor();
  assert.equal(await viewer.locator('.viewer-counter').textContent(), '3 / 4');
  const picture = viewer.locator('img.viewer-picture');
  await eventually(async () => assert.equal(await picture.evaluate((img) => img.style.visibility), 'visible'));
  assert.equal(await picture.getAttribute('alt'), 'The lake');
  // The 320 x 240 picture fits without enlarging: no read-out at the fit scale.
  assert.equal(await viewer.locator('.viewer-zoom').count(), 0);
  await page.keyboard.press('+');
  await viewer.locator('.viewer-zoom').waitFor();
  assert.equal(await viewer.locator('.viewer-zoom').textContent(), '125%');
  await page.keyboard.press('0');
  await viewer.locator('.viewer-zoom').waitFor({ state: 'detached' });
  await page.keyboard.press('ArrowRight');
  assert.equal(await viewer.locator('.viewer-counter').textContent(), '4 / 4');
  await page.keyboard.press('ArrowRight');
  assert.equal(await viewer.locator('.viewer-counter').textContent(), '4 / 4');
  assert.equal(await viewer.getByRole('button', { name: 'Next image' }).isDisabled(), true);
  await viewer.getByRole('button', { name: 'Previous image' }).click();
  assert.equal(await viewer.locator('.viewer-counter').textContent(), '3 / 4');

  await eventually(async () => assert.equal(await viewer.getByRole('button', { name: 'Download image' }).isDisabled(), false));
  await viewer.getByRole('button', { name: 'Download image' }).click();
  await eventually(async () => assert.deepEqual(await fake.hostCalls(page, 'save_media'), [{ path: '/cache/media/photo2.png', name: 'photo2.png' }]));
  await viewer.getByRole('button', { name: 'More image actions' }).click();
  assert.deepEqual(await viewer.getByRole('menuitem').allTextContents(), ['Copy image', 'Download image', 'Zoom in', 'Zoom out', 'Fit to window', 'Actual size (100%)']);
  // Escape in the menu closes only the menu.
  await page.keyboard.press('Escape');
  assert.equal(await viewer.getByRole('menu').count(), 0);
  assert.equal(await page.getByRole('dialog', { name: 'gallery' }).count(), 1);
  await viewer.getByRole('button', { name: 'More image actions' }).click();
  await viewer.getByRole('menuitem', { name: 'Copy image' }).click();
  await viewer.getByRole('alert').filter({ hasText: 'Image copied' }).waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'copy_image'), [{ path: '/cache/media/photo2.png', attachmentId: null, epoch: 1 }]);
  // A click on the background closes the viewer; a click on the picture does not.
  await picture.click();
  assert.equal(await page.getByRole('dialog', { name: 'gallery' }).count(), 1);
  await page.mouse.click(60, 400);
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  await page.closeAll();
});

test('"Download image" says that the image was saved and where; a cancelled save says nothing', async () => {
  const page = await s.open(world(), { width: 1000, height: 720 });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('#event-\\$p0 .media-tile').nth(1).locator('.media-image').click();
  const viewer = page.getByRole('dialog', { name: 'gallery' });
  const download = viewer.getByRole('button', { name: 'Download image' });
  await eventually(async () => assert.equal(await download.isDisabled(), false));
  for (const [answer, shown] of [
    [false, null],
    ['/home/me/Pictures/photo1.png', 'Image saved to /home/me/Pictures/photo1.png'],
    [true, 'Image saved'],
  ]) {
    const before = (await fake.hostCalls(page, 'save_media')).length;
    await fake.answerNext(page, 'save_media', answer);
    await download.click();
    await eventually(async () => assert.equal((await fake.hostCalls(page, 'save_media')).length, before + 1));
    await eventually(async () => assert.equal(await download.isDisabled(), false));
    if (shown === null) assert.equal(await viewer.getByRole('alert').count(), 0, String(answer));
    else await eventually(async () => assert.equal(await viewer.getByRole('alert').textContent(), shown));
  }
  // The line belongs to the image it was said for.
  await page.keyboard.press('ArrowRight');
  await eventually(async () => assert.equal(await viewer.locator('.viewer-counter').textContent(), '3 / 4'));
  await eventually(async () => assert.equal(await viewer.getByRole('alert').count(), 0));
  await page.closeAll();
});

test('a staged image opens as an unsent preview without a download entry', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  const field = page.getByRole('textbox', { name: 'Message' });
  await field.waitFor();
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(3)], 'cat.png', { type: 'image/png' }));
    document.querySelector('textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
  });
  await page.getByRole('button', { name: 'Open full image: cat.png' }).click();
  const viewer = page.getByRole('dialog', { name: 'gallery' });
  await viewer.getByText('Attachment preview').waitFor();
  await viewer.getByText('Not sent · cat.png').waitFor();
  assert.equal(await viewer.getByRole('button', { name: 'Download image' }).count(), 0);
  await viewer.locator('img.viewer-picture').waitFor();
  assert.match(await viewer.locator('img.viewer-picture').getAttribute('src'), /^blob:/);
  const [draft] = await fake.hostCalls(page, 'draft_image');
  assert.match(draft.id, /^[0-9a-f]{32}$/);
  await eventually(async () => assert.equal(await viewer.locator('img.viewer-picture').evaluate((img) => img.style.visibility), 'visible'));
  await page.keyboard.press('Control+c');
  await eventually(async () => assert.deepEqual(await fake.hostCalls(page, 'copy_image'), [{ path: null, attachmentId: draft.id, epoch: 1 }]));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  await page.closeAll();
});

test('the viewer zooms by double click and wheel, pans by dragging, and a press that only closes its menu keeps it open', async () => {
  const page = await s.open(world(), { width: 1000, height: 720 });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('#event-\\$p0 .media-tile img').first().waitFor();
  await page.locator('#event-\\$p0 .media-tile').first().locator('.media-image').click();
  const viewer = page.getByRole('dialog', { name: 'gallery' });
  const picture = viewer.locator('img.viewer-picture');
  const readout = viewer.locator('.viewer-zoom');
  // The viewer's keys act on the view as last drawn: each press waits until the page has settled.
  const press = async (key) => {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
    await page.keyboard.press(key);
  };
  await eventually(async () => assert.equal(await picture.evaluate((img) => img.style.visibility), 'visible'));
  // At the fit scale a double click doubles the picture; the next one fits it again.
  await picture.dblclick();
  await eventually(async () => assert.equal(await readout.textContent(), '200%'));
  await picture.dblclick();
  await readout.waitFor({ state: 'detached' });
  const box = await picture.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100);
  await eventually(async () => assert.equal(await readout.textContent(), '122%'));

  // Larger than the stage, the picture follows a drag, and the drag's own click does not close the viewer.
  await press('0');
  await readout.waitFor({ state: 'detached' });
  for (const step of ['125%', '156%', '195%', '244%', '305%', '381%', '477%', '596%']) {
    await press('+');
    await eventually(async () => assert.equal(await readout.textContent(), step));
  }
  await page.mouse.move(500, 400);
  await page.mouse.down();
  await page.mouse.move(400, 340, { steps: 10 });
  await page.mouse.up();
  await eventually(async () => assert.match(await picture.evaluate((img) => img.style.transform), /translate\(-100px, -60px\)/));
  assert.equal(await page.getByRole('dialog', { name: 'gallery' }).count(), 1);

  // A right click opens the menu at the pointer; a press on the background closes only the menu.
  await press('0');
  await readout.waitFor({ state: 'detached' });
  await picture.click({ button: 'right' });
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Copy image'));
  await page.mouse.click(60, 400);
  assert.equal(await viewer.getByRole('menu').count(), 0);
  assert.equal(await page.getByRole('dialog', { name: 'gallery' }).count(), 1);
  await page.mouse.click(60, 400);
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  await page.closeAll();
});
