import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually, picture } from './harness.mjs';
import { basicWorld, text, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const nav = (page) => page.getByRole('navigation', { name: 'Settings categories' });
const png = picture('own avatar', 16, 16);

async function openProfile(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await nav(page).getByRole('button', { name: 'Profile' }).click();
  await page.getByRole('heading', { name: 'Your profile' }).waitFor();
}

const status = (page) => page.locator('.settings-status');
const payloads = async (page, name) => (await fake.commands(page, name)).map((c) => c.payload);

test('failed loads offer their retry and the section waits for the profile', async () => {
  const page = await s.open(basicWorld());
  await fake.failNext(page, 'getProfile', 'profile unreachable');
  await fake.failNext(page, 'cosmeticsGet', 'cosmetics unreachable');
  await openProfile(page);
  await page.getByRole('alert').filter({ hasText: 'profile unreachable' }).waitFor();
  await page.getByRole('alert').filter({ hasText: 'Cosmetics could not fully load: cosmetics unreachable' }).waitFor();
  assert.equal(await page.getByLabel('Display name').isDisabled(), true);
  assert.equal(await page.getByLabel('Avatar frame').isDisabled(), true);

  // Nothing of the section works before the profile has loaded, not even the cosmetics retry.
  assert.equal(await page.getByRole('button', { name: 'Retry cosmetics' }).isDisabled(), true);
  await page.getByRole('button', { name: 'Retry profile' }).click();
  await eventually(async () => assert.equal(await page.getByLabel('Display name').inputValue(), 'Me Myself'));
  assert.equal(await page.getByRole('button', { name: 'Retry profile' }).count(), 0);
  await eventually(async () => assert.equal(await page.getByLabel('Avatar frame').isDisabled(), false));
  assert.equal(await page.getByRole('button', { name: 'Retry cosmetics' }).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();

  // A capability error is the cosmetics error too: the fields stay disabled until a retry reads them.
  const second = await s.open(basicWorld({ cosmetics: { capabilityError: 'capabilities unreachable', canEdit: false } }));
  await openProfile(second);
  await second.getByText('Cosmetics could not fully load: capabilities unreachable').waitFor();
  await second.getByText('Your homeserver does not currently allow shared cosmetics.').waitFor();
  assert.equal(await second.getByLabel('Avatar frame').isDisabled(), true);
  await second.evaluate(() => Object.assign(window.__fake.state.cosmetics, { capabilityError: null, canEdit: true }));
  await second.getByRole('button', { name: 'Retry cosmetics' }).click();
  await eventually(async () => assert.equal(await second.getByLabel('Avatar frame').isDisabled(), false));
  assert.equal(await second.getByText('Cosmetics could not fully load', { exact: false }).count(), 0);
  assert.deepEqual(second.errors, []);
  await second.closeAll();
});

test('Save profile sends only what changed and keeps the steps done before a failure', async () => {
  const page = await s.open(basicWorld());
  await openProfile(page);
  await eventually(async () => assert.equal(await page.getByLabel('Display name').inputValue(), 'Me Myself'));

  // A picture only: no name is sent.
  await page.getByLabel('Change picture').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: png });
  await page.getByRole('img', { name: 'New avatar preview' }).waitFor();
  await page.getByRole('button', { name: 'Save profile' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Profile saved'));
  assert.deepEqual(await payloads(page, 'setDisplayName'), []);
  assert.deepEqual(await payloads(page, 'uploadAvatar'), [
    { contentType: 'image/png', sizeBytes: png.length, contentBase64: png.toString('base64') },
  ]);
  assert.equal(await page.getByRole('img', { name: 'New avatar preview' }).count(), 0);

  // A new name, then an upload that fails: the name stays saved, the failure shows.
  await page.getByLabel('Display name').fill('Me Again');
  await page.getByLabel('Change picture').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: png });
  await fake.failNext(page, 'uploadAvatar', 'The picture contents do not match its declared type or size.');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await eventually(async () =>
    assert.equal(await status(page).textContent(), 'The picture contents do not match its declared type or size.'),
  );
  assert.deepEqual(await payloads(page, 'setDisplayName'), [{ displayName: 'Me Again' }]);
  assert.equal((await fake.state(page)).profile.displayName, 'Me Again');
  await page.getByRole('img', { name: 'New avatar preview' }).waitFor();

  // Over 10 MiB is refused before anything is sent; removal goes out on the next save.
  const before = (await payloads(page, 'uploadAvatar')).length;
  await page.getByLabel('Change picture').setInputFiles({ name: 'huge.png', mimeType: 'image/png', buffer: Buffer.concat([png, Buffer.alloc(10485761 - png.length)]) });
  await eventually(async () => assert.equal(await status(page).textContent(), 'Choose an avatar up to 10 MiB'));
  await page.getByRole('button', { name: 'Remove picture' }).click();
  await page.getByRole('button', { name: 'Save profile' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Profile saved'));
  assert.equal((await payloads(page, 'uploadAvatar')).length, before);
  assert.deepEqual(await payloads(page, 'removeAvatar'), [{}]);
  assert.equal((await fake.state(page)).profile.avatarMxcUri, null);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the name colour switch, saving under the revision, and a refusal that keeps the edits', async () => {
  const page = await s.open(basicWorld({ cosmetics: { record: { version: 1, bio: 'hello', frame: 'none', bannerStart: '#5865f2', bannerEnd: '#9b59d0', nameColour: null } } }));
  await openProfile(page);
  const save = page.getByRole('button', { name: 'Save cosmetics' });
  await eventually(async () => assert.equal(await page.getByLabel('About you').inputValue(), 'hello'));
  assert.equal(await save.isDisabled(), true);

  await page.getByLabel('Use a custom name colour').check();
  assert.equal(await page.getByLabel('Name colour', { exact: true }).inputValue(), '#b4a5ff');
  assert.equal(await save.isDisabled(), false);
  await page.getByText('Unsaved changes').waitFor();
  await save.click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Profile cosmetics saved'));
  const first = (await payloads(page, 'cosmeticsSave'))[0];
  assert.equal(first.userId, ME);
  assert.equal(first.expectedRevision, 'revision-none');
  assert.equal(first.cosmetics.nameColour, '#b4a5ff');
  assert.equal(await page.getByText('Unsaved changes').count(), 0);

  await page.getByLabel('Use a custom name colour').uncheck();
  assert.equal(await page.getByLabel('Name colour', { exact: true }).count(), 0);
  await page.getByLabel('Avatar frame').selectOption('double');
  // Changed on another device meanwhile: refused, the edits and the revision stay.
  await page.evaluate(() => (window.__fake.state.cosmetics.revision = 'revision-elsewhere'));
  await save.click();
  await eventually(async () =>
    assert.equal(await status(page).textContent(), 'Your profile cosmetics changed elsewhere. Reload before saving.'),
  );
  assert.equal(await page.getByLabel('Avatar frame').inputValue(), 'double');
  await page.getByText('Unsaved changes').waitFor();
  await save.click();
  await eventually(async () => assert.equal((await payloads(page, 'cosmeticsSave')).length, 3));
  const [, second, third] = await payloads(page, 'cosmeticsSave');
  // The revision is the one the first save returned, refused or not.
  assert.notEqual(second.expectedRevision, 'revision-none');
  assert.equal(third.expectedRevision, second.expectedRevision);
  assert.equal(second.cosmetics.nameColour, null);
  assert.equal(second.cosmetics.frame, 'double');

  // The page is dirty: leaving asks first.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('button', { name: 'Discard changes' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a chosen banner is cropped by dragging, keeps the page dirty, and goes up as the prepared picture', async () => {
  const page = await s.open(basicWorld());
  await openProfile(page);
  await eventually(async () => assert.equal(await page.getByLabel('Avatar frame').isDisabled(), false));
  const banner = picture('banner', 90, 30);
  await page.getByLabel('Choose banner').setInputFiles({ name: 'banner.png', mimeType: 'image/png', buffer: banner });
  const area = page.getByRole('img', { name: 'Drag to reposition the banner; sliders also available' });
  await area.waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'prepare_banner'), [{ base64: banner.toString('base64'), x: 0.5, y: 0.5, zoom: 1, preview: true }]);

  // The preview is 60 × 10: at zoom 1 it can move only sideways, by the area's width in all.
  await area.scrollIntoViewIfNeeded();
  const box = await area.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + box.width / 4, box.y + box.height / 2 + 20, { steps: 4 });
  await page.mouse.up();
  const horizontal = Number(await page.getByLabel('Horizontal position').inputValue());
  assert.ok(Math.abs(horizontal - 0.25) <= 0.01, String(horizontal));
  assert.equal(Number(await page.getByLabel('Vertical position').inputValue()), 0.5);

  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('button', { name: 'Keep editing' }).click();

  await page.getByRole('button', { name: 'Use this crop' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Banner uploaded. Save cosmetics to publish it.'));
  const finished = (await fake.hostCalls(page, 'prepare_banner'))[1];
  assert.equal(finished.preview, undefined);
  assert.ok(Math.abs(finished.x - 0.25) <= 0.01 && finished.y === 0.5 && finished.zoom === 1, JSON.stringify(finished));
  const bannerPng = (await fake.state(page)).bannerPng;
  assert.deepEqual(await payloads(page, 'imageUpload'), [{ base64: bannerPng, contentType: 'image/png' }]);
  await page.getByRole('img', { name: 'Your profile banner' }).waitFor();
  await page.getByRole('button', { name: 'Save cosmetics' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Profile cosmetics saved'));
  assert.match((await payloads(page, 'cosmeticsSave'))[0].cosmetics.bannerMxcUri, /^mxc:\/\/example\.org\//);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('senders are looked up eight at a time and drawn with checked colours and frames', async () => {
  const world = basicWorld();
  const many = Array.from({ length: 70 }, (_, i) => text(`$m${i}`, '!general:example.org', i - 80, `hello ${i}`, { senderId: `@p${i}:example.org`, senderDisplayName: `P${i}` }));
  world.timelines['!general:example.org'] = [...many, ...world.timelines['!general:example.org']];
  world.cosmetics = {
    others: {
      '@ann:example.org': { version: 1, nameColour: '#80ff0000', bannerStart: '#80ff0000', bannerEnd: '#00ff00', frame: 'ring', bio: 'Ann here', bannerMxcUri: null },
      '@bo:example.org': { version: 1, nameColour: 'red;x', bannerStart: 'url(x)', bannerEnd: '#00ff00', frame: 'ring x', bio: '' },
    },
  };
  const page = await s.open(world);
  await page.getByRole('button', { name: 'General' }).click();
  // The newest page of fifty messages has 49 senders (46 of the seventy, Ann, Bo and the own user):
  // seven lookups, each of eight but the last.
  await eventually(async () => assert.equal((await payloads(page, 'cosmeticsLookup')).length, 7));
  const groups = (await payloads(page, 'cosmeticsLookup')).map((p) => p.userIds);
  assert.deepEqual(groups.map((g) => g.length), [8, 8, 8, 8, 8, 8, 1]);
  assert.equal(new Set(groups.flat()).size, 49);

  const ann = page.locator('article', { hasText: 'Good morning, everyone' });
  await eventually(async () => assert.equal(await ann.locator('button.sender-name').evaluate((e) => getComputedStyle(e).color), 'rgba(255, 0, 0, 0.5)'));
  assert.match(await ann.locator('.avatar').getAttribute('class'), /avatar-ring/);
  assert.equal(await ann.locator('.avatar-frame stop').first().evaluate((e) => e.style.stopColor), 'rgba(255, 0, 0, 0.5)');
  const bo = page.locator('article', { hasText: 'Thanks!' });
  assert.equal(await bo.locator('button.sender-name').getAttribute('style'), null);
  assert.doesNotMatch(await bo.locator('.avatar').getAttribute('class'), /avatar-ring|avatar-double/);

  // Refreshing the room within a minute asks for nobody again.
  await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'syncDelta', timelineRoomIds: ['!general:example.org'] }] });
  await eventually(async () => assert.ok((await fake.commands(page, 'timelinePage')).length >= 2));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await payloads(page, 'cosmeticsLookup')).length, 7);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the profile card shows on hover and in the Profile dialog, asks afresh and messages the user', async () => {
  const world = basicWorld({
    cosmetics: { others: { '@ann:example.org': { version: 1, nameColour: '#00ff00', bannerStart: '#112233', bannerEnd: '#445566', frame: 'double', bio: 'Ann here', bannerMxcUri: null } } },
  });
  const page = await s.open(world);
  await page.getByRole('button', { name: 'General' }).click();
  const ann = page.locator('article', { hasText: 'Good morning, everyone' });
  await eventually(async () => assert.equal(await ann.locator('button.sender-name').evaluate((e) => getComputedStyle(e).color), 'rgb(0, 255, 0)'));
  const before = (await payloads(page, 'cosmeticsLookup')).length;

  await ann.getByRole('button', { name: 'View Ann profile' }).hover();
  const hover = page.getByRole('dialog', { name: 'Profile card' });
  await hover.waitFor();
  await hover.getByText('Ann here').waitFor();
  assert.equal(await hover.getByRole('heading', { name: 'Ann' }).evaluate((e) => getComputedStyle(e).color), 'rgb(0, 255, 0)');
  assert.match(await hover.locator('.profile-card-banner').getAttribute('style'), /linear-gradient\(120deg, rgb\(17, 34, 51\), rgb\(68, 85, 102\)\)/);
  // Shown means forced: asked again although fresh.
  await eventually(async () => assert.deepEqual((await payloads(page, 'cosmeticsLookup'))[before]?.userIds, ['@ann:example.org']));
  await page.mouse.move(5, 700);
  await eventually(async () => assert.equal(await hover.count(), 0));

  await ann.getByRole('button', { name: 'View Ann profile' }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.getByText('Ann here').waitFor();
  await dialog.getByRole('button', { name: 'Copy handle' }).click();
  await eventually(async () => assert.equal(await dialog.getByRole('button', { name: 'Copy handle' }).textContent(), '✓'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '@ann:example.org');
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await dialog.count(), 0));

  // The own card has no Message button.
  const mine = page.locator('article', { hasText: 'Meeting notes are up' });
  await mine.getByRole('button', { name: 'View Me Myself profile' }).click();
  await dialog.getByText(ME).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Message' }).count(), 0);
  await page.keyboard.press('Escape');

  await ann.getByRole('button', { name: 'Ann', exact: true }).click();
  await dialog.getByRole('button', { name: 'Message' }).click();
  await eventually(async () => assert.deepEqual(await payloads(page, 'openOrCreateDirectRoom'), [{ userId: '@ann:example.org' }]));
  await eventually(async () => assert.equal(await dialog.count(), 0));
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the hover card of the newest message stands beside its avatar, inside the window, and the avatar stays clickable', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  const newest = page.locator('article', { hasText: 'Thanks!' });
  const avatar = newest.getByRole('button', { name: 'View Bo profile' });
  await avatar.hover();
  const hover = page.getByRole('dialog', { name: 'Profile card' });
  await hover.waitFor();
  await eventually(async () => assert.equal(await hover.evaluate((e) => getComputedStyle(e).visibility), 'visible'));
  const [card, anchor] = [await hover.boundingBox(), await avatar.boundingBox()];
  const size = page.viewportSize();
  const over = card.x < anchor.x + anchor.width && anchor.x < card.x + card.width && card.y < anchor.y + anchor.height && anchor.y < card.y + card.height;
  assert.equal(over, false, JSON.stringify({ card, anchor }));
  assert.ok(card.x >= 0 && card.y >= 0 && card.x + card.width <= size.width && card.y + card.height <= size.height, JSON.stringify(card));
  // The click meant for the avatar reaches it.
  await avatar.click();
  await page.locator('dialog[open]').getByText('@bo:example.org').waitFor();
  await page.closeAll();
});

test('a saved name colour colours the own name in the timeline at once', async () => {
  const page = await s.open(basicWorld({ cosmetics: { record: { version: 1, bio: '', frame: 'none', bannerStart: '#5865f2', bannerEnd: '#9b59d0', nameColour: null } } }));
  await page.getByRole('button', { name: 'General' }).click();
  const own = page.locator('article', { hasText: 'Meeting notes are up' }).locator('button.sender-name');
  await own.waitFor();
  await eventually(async () => assert.ok((await payloads(page, 'cosmeticsLookup')).some((p) => p.userIds.includes(ME))));
  const before = await own.evaluate((e) => getComputedStyle(e).color);
  await openProfile(page);
  await page.getByLabel('Use a custom name colour').check();
  await page.getByLabel('Name colour', { exact: true }).fill('#ff8800');
  await page.getByRole('button', { name: 'Save cosmetics' }).click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Profile cosmetics saved'));
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await own.waitFor();
  await eventually(async () => assert.equal(await own.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 136, 0)'), { timeout: 2000 });
  assert.notEqual(before, 'rgb(255, 136, 0)');
  await page.closeAll();
});

test('"Remove picture" keeps a button\'s height, level with the picture field beside it', async () => {
  for (const width of [1400, 900]) {
    const page = await s.open(basicWorld(), { width, height: 840 });
    await openProfile(page);
    const remove = page.getByRole('button', { name: 'Remove picture' });
    await remove.waitFor();
    const [button, field, other] = await Promise.all([
      remove.boundingBox(),
      page.getByRole('button', { name: 'Change picture' }).boundingBox(),
      page.getByRole('button', { name: 'Reset changes' }).boundingBox(),
    ]);
    assert.ok(Math.abs(button.height - other.height) < 1, `${width}: ${button.height} px high`);
    assert.ok(Math.abs(button.y + button.height - (field.y + field.height)) < 1, `${width}: level with the field`);
    await page.closeAll();
  }
});

test('the status line stays in view when a save far down the page answers', async () => {
  const page = await s.open(basicWorld({ cosmetics: { record: { version: 1, bio: 'hello', frame: 'none', bannerStart: '#5865f2', bannerEnd: '#9b59d0', nameColour: null } } }), { width: 1200, height: 560 });
  await openProfile(page);
  await eventually(async () => assert.equal(await page.getByLabel('About you').inputValue(), 'hello'));
  await page.getByLabel('Use a custom name colour').check();
  const save = page.getByRole('button', { name: 'Save cosmetics' });
  await save.click();
  await eventually(async () => assert.equal(await status(page).textContent(), 'Profile cosmetics saved'));
  const place = await page.locator('.settings-content').evaluate((content) => {
    const [box, line, press] = [content, content.querySelector('.settings-status'), [...content.querySelectorAll('button')].find((b) => b.textContent === 'Save cosmetics')];
    const [b, l, p] = [box.getBoundingClientRect(), line.getBoundingClientRect(), press.getBoundingClientRect()];
    // What is drawn at the line's middle is the line itself, not the section scrolled under it.
    const drawn = document.elementFromPoint(l.left + l.width / 2, l.top + l.height / 2);
    return { scrolled: box.scrollTop, boxTop: b.top, boxBottom: b.bottom, lineTop: l.top, lineBottom: l.bottom, pressTop: p.top, onTop: line.contains(drawn) };
  });
  assert.ok(place.scrolled > 0, `the press was below the first screen: ${JSON.stringify(place)}`);
  assert.ok(place.lineTop >= place.boxTop - 1 && place.lineBottom <= place.boxBottom + 1, JSON.stringify(place));
  assert.equal(place.onTop, true, JSON.stringify(place));
  await page.closeAll();
});
