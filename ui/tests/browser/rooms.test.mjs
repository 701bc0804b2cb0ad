import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, room } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const SIDEBAR = `sidebar-${'ab'.repeat(32)}.json`;
const sectionRooms = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.room-section')].map((section) => [
      section.querySelector('.section-heading').textContent,
      [...section.querySelectorAll('.room-label')].map((l) => l.textContent),
    ]),
  );

test('the room list shows its sections, badges and presence', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  await eventually(async () =>
    assert.deepEqual(await sectionRooms(page), [
      ['⌄ Favourites', []],
      ['⌄ People', ['Bo']],
      ['⌄ Rooms', ['General', 'Random']],
    ]),
  );
  const badges = await page.locator('.room-row .unread-badge').allTextContents();
  assert.deepEqual(badges, ['2', '99+']);
  assert.equal(await page.locator('.room-row.unread').count(), 2);
  assert.equal(await page.locator('.avatar-frame-box.online').count(), 1);
  // Sorting by name and the unread-only switch.
  await page.getByRole('button', { name: 'Show sort and filter options' }).click();
  await page.getByLabel('Unread only').check();
  assert.deepEqual((await sectionRooms(page))[2][1], ['General', 'Random']);
  assert.deepEqual((await sectionRooms(page))[1][1], []);
  await page.getByLabel('Unread only').uncheck();
  await page.getByLabel('Sort chats').selectOption('name');
  await page.getByLabel('Find a chat').fill('o');
  assert.deepEqual(await sectionRooms(page), [['⌄ Favourites', []], ['⌄ People', ['Bo']], ['⌄ Rooms', ['Random']]]);
  await page.closeAll();
});

test('favourites are written to the sidebar file in order, keeping other keys', async () => {
  const page = await s.open({ ...basicWorld(), files: { [SIDEBAR]: { somethingElse: 7, collapsedSections: ['People'] } } });
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  await eventually(async () => assert.equal((await sectionRooms(page))[1][0], '› People'));
  const general = page.locator('.room-row', { hasText: 'General' });
  const random = page.locator('.room-row', { hasText: 'Random' });
  await general.hover();
  await general.getByRole('button', { name: 'Add to favourites' }).click();
  await eventually(async () => assert.deepEqual((await sectionRooms(page))[0][1], ['General']));
  await random.hover();
  await random.getByRole('button', { name: 'Add to favourites' }).click();
  await eventually(async () => {
    const state = await fake.state(page);
    assert.deepEqual(state.files[SIDEBAR], {
      somethingElse: 7, collapsedSections: ['People'], favouriteRoomIds: ['!general:example.org', '!random:example.org'], navigationExpanded: true,
    });
  });
  // Each write reads the file and writes it back before the next one starts.
  const configCalls = (await fake.hostCalls(page, 'configuration')).filter((c) => c.name === SIDEBAR).map((c) => (c.value === null ? 'read' : 'write'));
  assert.deepEqual(configCalls, ['read', 'read', 'write', 'read', 'write']);
  // A favourite that stands under Favourites is not repeated under People.
  const bo = page.locator('.room-row', { hasText: 'Bo' });
  await page.getByRole('button', { name: '› People' }).click();
  await bo.hover();
  await bo.getByRole('button', { name: 'Add to favourites' }).click();
  await eventually(async () => assert.deepEqual(await sectionRooms(page), [
    ['⌄ Favourites', ['General', 'Bo', 'Random']], ['⌄ People', []], ['⌄ Rooms', []],
  ]));
  await page.closeAll();
});

test('a failed favourite save restores the list and shows the failure', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  await fake.failNext(page, 'configuration', 'Saved configuration is invalid; preserved sidebar: broken');
  const general = page.locator('.room-row', { hasText: 'General' });
  await general.hover();
  await general.getByRole('button', { name: 'Add to favourites' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved configuration is invalid; preserved sidebar: broken' }).waitFor();
  assert.deepEqual((await sectionRooms(page))[0][1], []);
  await page.closeAll();
});

test('the expanded state falls back to the interface preferences file', async () => {
  const page = await s.open({ ...basicWorld(), files: { 'ui-preferences.json': { expanded: false } } });
  await page.locator('.workspace.compact').waitFor();
  assert.equal(await page.locator('.room-label').count(), 0);
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await page.locator('.room-label').first().waitFor();
  await eventually(async () => assert.equal((await fake.state(page)).files[SIDEBAR].navigationExpanded, true));
  await page.closeAll();
});

test('room summaries and invitations from events replace the lists; a batch of another epoch changes nothing', async () => {
  const page = await s.open(basicWorld());
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  await fake.emit(page, 'matrix-events', { epoch: 0, events: [{ kind: 'roomSummaries', rooms: [room('!x:example.org', 'Ghost')] }] });
  await page.waitForTimeout(50);
  assert.equal(await page.locator('.room-row', { hasText: 'Ghost' }).count(), 0);
  await fake.emit(page, 'matrix-events', {
    epoch: 1,
    events: [
      { kind: 'roomSummaries', rooms: [room('!n:example.org', 'Newcomers', { unreadCount: 3 })] },
      { kind: 'invitationList', rooms: [{ id: '!inv:example.org', name: 'Book club' }] },
      { kind: 'syncError', error: 'offline' },
    ],
  });
  await page.locator('.room-row', { hasText: 'Newcomers' }).waitFor();
  assert.equal(await page.locator('.room-row', { hasText: 'General' }).count(), 0);
  await page.getByRole('button', { name: '⌄ Invitations (1)' }).waitFor();
  await page.getByTitle('Invitation to Book club').waitFor();
  assert.equal(await page.locator('.connection-status').textContent(), 'Reconnecting');
  await page.closeAll();
});

test('the account bar shows the connection the core already knows, without waiting for the next sync event', async () => {
  // No "syncOk" ever reaches this page: the first sync answered before it listened.
  const page = await s.open(basicWorld());
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  await eventually(async () => assert.equal(await page.locator('.connection-status').textContent(), 'Connected'));
  await page.closeAll();

  // An event that comes while the page's question is on its way is newer than the answer.
  const held = await s.open({ ...basicWorld(), holdAtStart: { connection: 1 } });
  await held.locator('.room-row', { hasText: 'General' }).waitFor();
  await eventually(async () => assert.equal(await fake.waiting(held, 'connection'), 1));
  await fake.emit(held, 'matrix-events', { epoch: 1, events: [{ kind: 'syncError', error: 'offline' }] });
  await eventually(async () => assert.equal(await held.locator('.connection-status').textContent(), 'Reconnecting'));
  await fake.release(held, 'connection');
  await eventually(async () => assert.deepEqual((await fake.answers(held, 'connection')).map((a) => a?.state), ['Connected']));
  await held.waitForTimeout(50);
  assert.equal(await held.locator('.connection-status').textContent(), 'Reconnecting');
  await held.closeAll();
});
