import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';

async function openGeneral(config = {}) {
  const page = await s.open({
    ...basicWorld(),
    members: { [GENERAL]: [{ userId: '@bo:example.org', displayName: 'Bo', presence: 'online', avatarMxcUri: null, avatarPath: null }] },
    ...config,
  });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline article').first().waitFor();
  return page;
}

async function showReader(page) {
  await fake.emit(page, 'matrix-events', {
    epoch: 1,
    events: [{ kind: 'syncDelta', receiptUpdates: [{ roomId: GENERAL, userId: '@cy:example.org', eventId: '$g4', timestamp: 10, threadId: null }] }],
  });
  await page.locator('#event-\\$g4 .reader-avatar').waitFor();
}

test('the account bar avatar opens the profile view; a member entry and a reader avatar open the profile dialog on that user', async () => {
  const page = await openGeneral();
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Edit your profile' }).click();
  await page.getByRole('heading', { name: 'Your profile' }).waitFor();
  await page.getByRole('button', { name: '← Back to chat' }).click();
  await page.locator('.timeline article').first().waitFor();
  await showReader(page);

  const dialog = page.locator('dialog[open]');
  const cases = [
    ['a member entry', async () => {
      await page.getByRole('button', { name: 'Members' }).click();
      await page.getByRole('complementary', { name: 'Members' }).getByRole('button', { name: 'Bo @bo:example.org' }).click();
    }, '@bo:example.org'],
    ['a reader avatar', () => page.getByRole('button', { name: /read up to here$/ }).click(), '@cy:example.org'],
  ];
  for (const [name, open, userId] of cases) {
    await open();
    await dialog.getByText(userId, { exact: true }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Copy handle' }).count(), 1, name);
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal(await dialog.count(), 0));
  }
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the hover card closes on window blur, a view switch, a room opening and a timeline scroll', async () => {
  const page = await openGeneral();
  const hover = page.getByRole('dialog', { name: 'Profile card' });
  const cases = [
    ['window blur', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['a view switch', () => page.evaluate(() => document.querySelector('button[aria-label="Delivery and outbox"]').click())],
    ['a room opening', () => page.evaluate(() => document.querySelector('.room-button[aria-label="Random"]').click())],
    ['a timeline scroll', () => page.evaluate(() => document.querySelector('.timeline').dispatchEvent(new Event('scroll')))],
  ];
  for (const [name, act] of cases) {
    if (!(await page.locator('.room-row.selected', { hasText: 'General' }).count()) || (await page.locator('.timeline').count()) === 0) {
      await page.getByRole('button', { name: 'General' }).click();
      await page.locator('.timeline article').first().waitFor();
    }
    await page.mouse.move(600, 5);
    await page.locator('article', { hasText: 'Good morning, everyone' }).getByRole('button', { name: 'View Ann profile' }).hover();
    await hover.waitFor();
    await act();
    await eventually(async () => assert.equal(await hover.count(), 0, name));
  }
  await page.closeAll();
});

test('a snapshot is applied without waiting for the theme file', async () => {
  const page = await s.open({ ...basicWorld(), holdAtStart: { configuration: 2 } });
  // The first read is the theme before the first paint; the second, held, is the snapshot's.
  await eventually(async () => assert.equal(await fake.waiting(page, 'configuration'), 1));
  await fake.release(page, 'configuration');
  await eventually(async () => assert.equal((await fake.hostCalls(page, 'configuration')).length >= 2, true));
  assert.deepEqual((await fake.hostCalls(page, 'configuration')).slice(0, 2).map((c) => c.name), ['theme.json', 'theme.json']);
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  assert.equal(await fake.waiting(page, 'configuration'), 1);
  await fake.release(page, 'configuration');
  await page.closeAll();
});
