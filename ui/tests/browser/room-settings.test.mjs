import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { session, fake, eventually, recorded, picture, screenshotDir } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const ALL_RIGHTS = { name: true, topic: true, avatar: true, joinRule: true, historyVisibility: true, encryption: true, invite: true };
const NO_RIGHTS = Object.fromEntries(Object.keys(ALL_RIGHTS).map((key) => [key, false]));

// Member rows and views on the bridge's recorded answer, so their keys are the bridge's.
const template = recorded.answers.roomManagement;
function member(userId, displayName, extra = {}) {
  return {
    ...template.members[0], userId, displayName, membership: 'join', powerLevel: 0, role: 'Member',
    canKick: false, canBan: false, canUnban: false, assignableLevels: [], ...extra,
  };
}
const MEMBERS = [
  member('@me:example.org', 'Me Myself', { powerLevel: 100, role: 'Admin' }),
  member('@bo:example.org', 'Bo', { canKick: true, canBan: true, assignableLevels: [0, 50, 100] }),
  member('@cy:example.org', 'Cy', { membership: 'invite', canKick: true, canBan: true }),
  member('@dee:example.org', 'Dee', { membership: 'ban', canUnban: true }),
];
function view(extra = {}) {
  return {
    ...template, roomId: GENERAL, name: 'General', topic: 'Daily chatter', avatarMxcUri: null, encrypted: false, joinRule: 'invite',
    historyVisibility: 'shared', permissions: ALL_RIGHTS, members: MEMBERS, powerRevision: 'power-1',
    revisions: { name: 'name-1', topic: 'topic-1', avatar: 'avatar-1', joinRule: 'join-1', historyVisibility: 'history-1', encryption: 'encryption-1' },
    ...extra,
  };
}

const editor = (page) => page.locator('.room-editor');
const status = (page) => editor(page).getByRole('status');
const confirmation = (page) => editor(page).locator('.inline-confirm');

async function payloads(page, name) {
  return (await fake.commands(page, name)).map((c) => c.payload);
}

async function openSettings(page, tab = 'Overview') {
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Room settings' }).click();
  await page.locator('.conversation-header h1', { hasText: 'Room settings' }).waitFor();
  await editor(page).locator('.editor-tabs').getByRole('button', { name: tab }).click();
}

async function openWith(config, tab) {
  const page = await s.open(basicWorld(config));
  await openSettings(page, tab);
  if (tab !== 'Notifications') await editor(page).locator('.manage-unavailable').waitFor({ state: 'detached' });
  return page;
}

test('the header button opens the open room in management mode; without rights only the suggestions can be used', async () => {
  const people = [{ userId: '@p1:example.org', displayName: 'Pat', sharedRooms: ['Chess'] }, { userId: '@q2:example.org', displayName: 'Quinn', sharedRooms: ['Books'] }];
  const page = await openWith({ management: { [GENERAL]: view({ permissions: NO_RIGHTS }) }, suggestions: people }, 'Overview');
  assert.deepEqual(await editor(page).locator('.editor-tabs button').allTextContents(), ['Overview', 'People', 'Collections', 'Notifications']);
  assert.deepEqual(await payloads(page, 'roomManagement'), [{ roomId: GENERAL }]);
  assert.deepEqual(await payloads(page, 'inviteSuggestions'), [{ roomId: GENERAL }]);
  assert.equal(await editor(page).getByLabel('Room name').inputValue(), 'General');
  assert.equal(await editor(page).getByLabel('Topic').inputValue(), 'Daily chatter');
  for (const label of ['Room name', 'Topic', 'Room picture · public Matrix media', 'Who can join?', 'History visibility']) {
    assert.equal(await editor(page).getByLabel(label).isDisabled(), true, label);
  }
  for (const name of ['Save name', 'Save topic', 'Remove picture', 'Save joining policy', 'Save history policy', 'Enable encryption']) {
    assert.equal(await editor(page).getByRole('button', { name }).isDisabled(), true, name);
  }
  assert.equal(await editor(page).getByRole('button', { name: 'Leave room' }).isEnabled(), true);

  await editor(page).getByRole('button', { name: 'People' }).click();
  assert.equal(await editor(page).getByLabel('Invite a person').isDisabled(), true);
  assert.equal(await editor(page).getByRole('button', { name: 'Send invitation' }).isDisabled(), true);
  const shown = () => editor(page).locator('.suggestion-list small').allTextContents();
  assert.deepEqual(await shown(), ['@p1:example.org', '@q2:example.org']);
  await editor(page).getByLabel('Suggested people').fill('BOOKS');
  assert.deepEqual(await shown(), ['@q2:example.org']);
  // Back to the chat through the header.
  await page.getByRole('button', { name: 'Back to chat' }).click();
  await page.locator('.conversation-header h1', { hasText: 'General' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('name, topic and picture save at once with the revision; access and encryption wait for Confirm', async () => {
  const page = await openWith({ management: { [GENERAL]: view({ joinRule: 'knock' }) } }, 'Overview');
  const sent = () => payloads(page, 'roomUpdate');
  await editor(page).getByLabel('Room name').fill('  Town square ');
  await editor(page).getByRole('button', { name: 'Save name' }).click();
  await status(page).filter({ hasText: 'Room setting saved' }).waitFor();
  await editor(page).getByLabel('Topic').fill('Everything <b>else</b>');
  await editor(page).getByRole('button', { name: 'Save topic' }).click();
  await eventually(async () => assert.equal((await sent()).length, 2));
  await eventually(async () => assert.equal(await editor(page).getByRole('button', { name: 'Save topic' }).isEnabled(), true));
  const png = picture('room', 8, 8);
  await editor(page).getByLabel('Room picture · public Matrix media').setInputFiles({ name: 'room.png', mimeType: 'image/png', buffer: png });
  await eventually(async () => assert.equal((await sent()).length, 3));
  await status(page).filter({ hasText: 'Room setting saved' }).waitFor();
  await editor(page).getByRole('button', { name: 'Remove picture' }).click();
  await eventually(async () => assert.equal((await sent()).length, 4));
  assert.deepEqual(await sent(), [
    { roomId: GENERAL, field: 'name', value: '  Town square ', expectedRevision: 'name-1', confirmed: false },
    { roomId: GENERAL, field: 'topic', value: 'Everything <b>else</b>', expectedRevision: 'topic-1', confirmed: false },
    { roomId: GENERAL, field: 'avatar', value: { base64: png.toString('base64'), contentType: 'image/png' }, expectedRevision: 'avatar-1', confirmed: false },
    { roomId: GENERAL, field: 'avatar', value: null, expectedRevision: 'avatar-1+', confirmed: false },
  ]);
  // Each save reloaded the view without resetting the form.
  assert.equal((await payloads(page, 'roomManagement')).length, 5);
  assert.equal(await editor(page).getByLabel('Room name').inputValue(), '  Town square ');

  // A knock room keeps its rule as the first choice; saving it unchanged sends it after Confirm.
  const joinRule = editor(page).getByLabel('Who can join?');
  assert.deepEqual(await joinRule.locator('option').allTextContents(), ['knock · current policy', 'Invited people', 'Anyone']);
  assert.equal(await joinRule.inputValue(), 'knock');
  await editor(page).getByRole('button', { name: 'Save joining policy' }).click();
  assert.equal(await confirmation(page).getByRole('heading').textContent(), 'Confirm this change');
  assert.equal(await confirmation(page).locator('p').textContent(), 'This changes who can access the room or its history.');
  assert.equal((await sent()).length, 4);
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await confirmation(page).waitFor({ state: 'detached' });
  // A new risky choice replaces one not confirmed; Cancel sends nothing.
  await editor(page).getByLabel('History visibility').selectOption('world_readable');
  await editor(page).getByRole('button', { name: 'Save history policy' }).click();
  await editor(page).getByRole('button', { name: 'Leave room' }).click();
  assert.equal(await confirmation(page).locator('p').textContent(), 'You will leave this room. You may need an invitation to rejoin.');
  await confirmation(page).getByRole('button', { name: 'Cancel' }).click();
  await editor(page).getByRole('button', { name: 'Save history policy' }).click();
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await confirmation(page).waitFor({ state: 'detached' });
  assert.equal(await editor(page).locator('.notice').textContent(), 'This room is not encrypted.');
  await editor(page).getByRole('button', { name: 'Enable encryption' }).click();
  assert.equal(await confirmation(page).locator('p').textContent(), 'Encryption cannot be disabled. Existing messages will not become encrypted retroactively.');
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await confirmation(page).waitFor({ state: 'detached' });
  await editor(page).locator('.notice', { hasText: 'This room uses encryption. Encryption cannot be disabled.' }).waitFor();
  assert.equal(await editor(page).getByRole('button', { name: 'Enable encryption' }).count(), 0);
  assert.deepEqual((await sent()).slice(4), [
    { roomId: GENERAL, field: 'joinRule', value: 'knock', expectedRevision: 'join-1', confirmed: true },
    { roomId: GENERAL, field: 'historyVisibility', value: 'world_readable', expectedRevision: 'history-1', confirmed: true },
    { roomId: GENERAL, field: 'encryption', value: true, expectedRevision: 'encryption-1', confirmed: true },
  ]);
  assert.equal((await payloads(page, 'roomLeave')).length, 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a stale revision keeps the typed text and does not reload; "Reload settings" puts the server value in', async () => {
  const page = await openWith({ management: { [GENERAL]: view() } }, 'Overview');
  // Another client changes the topic.
  await page.evaluate((id) => Object.assign(window.__fake.state.management[id], { topic: 'Changed elsewhere' }, { revisions: { ...window.__fake.state.management[id].revisions, topic: 'topic-2' } }), GENERAL);
  await editor(page).getByLabel('Topic').fill('My topic');
  await editor(page).getByRole('button', { name: 'Save topic' }).click();
  await status(page).filter({ hasText: recorded.refusals.staleSetting }).waitFor();
  assert.equal(await status(page).textContent(), 'This room setting changed elsewhere. Refresh before saving it.');
  assert.equal(await editor(page).getByLabel('Topic').inputValue(), 'My topic');
  assert.equal((await payloads(page, 'roomManagement')).length, 1);
  await editor(page).getByRole('button', { name: 'Reload settings' }).click();
  await eventually(async () => assert.equal(await editor(page).getByLabel('Topic').inputValue(), 'Changed elsewhere'));
  await editor(page).getByLabel('Topic').fill('My topic');
  await editor(page).getByRole('button', { name: 'Save topic' }).click();
  await status(page).filter({ hasText: 'Room setting saved' }).waitFor();
  assert.equal((await payloads(page, 'roomUpdate')).at(-1).expectedRevision, 'topic-2');
  await page.closeAll();
});

test('members: the current role first, actions where the flags allow, Confirm with the view revisions', async () => {
  const page = await openWith({ management: { [GENERAL]: view() } }, 'People');
  const row = (name) => editor(page).locator('.managed-member', { hasText: name });
  assert.equal(await editor(page).locator('.managed-member').count(), 4);
  assert.equal(await row('Bo').locator('small').textContent(), '@bo:example.org · Member · join');
  const role = editor(page).getByLabel('Role for Bo');
  assert.deepEqual(await role.locator('option').allTextContents(), ['Member', 'Moderator', 'Admin']);
  assert.equal(await row('Me Myself').locator('select').count(), 0);
  const buttons = async (name) => row(name).getByRole('button').allTextContents();
  assert.deepEqual(await buttons('Me Myself'), []);
  assert.deepEqual(await buttons('Bo'), ['Remove', 'Ban']);
  assert.deepEqual(await buttons('Cy'), ['Remove', 'Ban']);
  assert.deepEqual(await buttons('Dee'), ['Unban']);

  await role.selectOption({ label: 'Moderator' });
  assert.equal(await confirmation(page).locator('p').textContent(), 'role · Bo');
  assert.equal(await role.inputValue(), '50');
  await confirmation(page).getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await role.inputValue(), '0');
  assert.equal((await payloads(page, 'roomMemberAction')).length, 0);

  await role.selectOption({ label: 'Moderator' });
  await fake.failNext(page, 'roomMemberAction', recorded.refusals.stalePower);
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await status(page).filter({ hasText: 'Room roles changed elsewhere. Refresh members before trying again.' }).waitFor();
  assert.equal(await confirmation(page).count(), 1);
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await confirmation(page).waitFor({ state: 'detached' });
  await eventually(async () => assert.equal(await row('Bo').locator('small').textContent(), '@bo:example.org · Moderator · join'));
  assert.deepEqual(await role.locator('option').allTextContents(), ['Moderator', 'Member', 'Admin']);

  await row('Dee').getByRole('button', { name: 'Unban' }).click();
  assert.equal(await confirmation(page).locator('p').textContent(), 'unban · Dee');
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await confirmation(page).waitFor({ state: 'detached' });
  await row('Cy').getByRole('button', { name: 'Remove' }).click();
  assert.equal(await confirmation(page).locator('p').textContent(), 'kick · Cy');
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await confirmation(page).waitFor({ state: 'detached' });
  const role50 = { roomId: GENERAL, userId: '@bo:example.org', action: 'role', level: 50, expectedPowerRevision: 'power-1', expectedMembership: 'join', confirmed: true };
  assert.deepEqual(await payloads(page, 'roomMemberAction'), [
    role50,
    role50,
    { roomId: GENERAL, userId: '@dee:example.org', action: 'unban', expectedPowerRevision: 'power-1+', expectedMembership: 'ban', confirmed: true },
    { roomId: GENERAL, userId: '@cy:example.org', action: 'kick', expectedPowerRevision: 'power-1+', expectedMembership: 'invite', confirmed: true },
  ]);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('invitations go as typed and reload; a suggestion only fills the field; partial suggestions can be refreshed', async () => {
  const people = [{ userId: '@p1:example.org', displayName: 'Pat', sharedRooms: [] }];
  const page = await openWith({ management: { [GENERAL]: view() }, suggestions: people, suggestionsPartial: true }, 'People');
  const field = editor(page).getByLabel('Invite a person');
  const send = editor(page).getByRole('button', { name: 'Send invitation' });
  assert.equal(await send.isDisabled(), true);
  const before = (await fake.commands(page)).length;
  await editor(page).locator('.suggestion-list button', { hasText: 'Pat' }).click();
  assert.equal(await field.inputValue(), '@p1:example.org');
  assert.equal((await fake.commands(page)).length, before);
  await field.fill(' @new:example.org');
  await fake.failNext(page, 'inviteUser', 'leading sigil is incorrect or missing');
  await send.click();
  await status(page).filter({ hasText: 'leading sigil is incorrect or missing' }).waitFor();
  assert.equal(await field.inputValue(), ' @new:example.org');
  await field.fill('@new:example.org');
  await send.click();
  await editor(page).locator('.managed-member', { hasText: '@new:example.org · Member · invite' }).waitFor();
  assert.equal(await field.inputValue(), '');
  assert.deepEqual(await payloads(page, 'inviteUser'), [
    { roomId: GENERAL, userId: ' @new:example.org' },
    { roomId: GENERAL, userId: '@new:example.org' },
  ]);
  assert.equal((await payloads(page, 'roomManagement')).length, 2);
  assert.equal((await payloads(page, 'inviteSuggestions')).length, 2);
  await editor(page).getByText('Some rooms are still loading.').waitFor();
  await editor(page).getByRole('button', { name: 'Refresh suggestions' }).click();
  await eventually(async () => assert.equal((await payloads(page, 'inviteSuggestions')).length, 3));
  await page.closeAll();
});

test('leaving after Confirm returns to the chat without the room', async () => {
  const page = await openWith({ management: { [GENERAL]: view() } }, 'Overview');
  const lists = (await fake.commands(page, 'rooms')).length;
  await editor(page).getByRole('button', { name: 'Leave room' }).click();
  await fake.failNext(page, 'roomLeave', 'the server is away');
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await status(page).filter({ hasText: 'the server is away' }).waitFor();
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await page.locator('.conversation-header h1', { hasText: 'Welcome back' }).waitFor();
  assert.deepEqual(await payloads(page, 'roomLeave'), [{ roomId: GENERAL, confirmed: true }, { roomId: GENERAL, confirmed: true }]);
  assert.equal((await fake.commands(page, 'rooms')).length, lists + 1);
  assert.equal(await page.locator('.sidebar').getByRole('button', { name: 'General' }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Room settings' }).count(), 0);
  await page.closeAll();
});

test('notification modes: each button sends its mode and says so; nothing is marked', async () => {
  const page = await openWith({ management: { [GENERAL]: view() } }, 'Notifications');
  await editor(page).getByRole('heading', { name: 'Notifications for this room' }).waitFor();
  const before = await editor(page).locator('.manage-notifications').innerHTML();
  for (const [label, mode] of [['Mentions only', 'mentions'], ['Muted', 'mute'], ['All messages', 'all']]) {
    await editor(page).getByRole('button', { name: label }).click();
    await status(page).filter({ hasText: `${label} saved` }).waitFor();
    assert.equal((await payloads(page, 'notificationMode')).at(-1).mode, mode);
  }
  assert.equal(await editor(page).locator('.manage-notifications').innerHTML(), before);
  assert.deepEqual(await payloads(page, 'notificationMode'), [
    { roomId: GENERAL, mode: 'mentions' }, { roomId: GENERAL, mode: 'mute' }, { roomId: GENERAL, mode: 'all' },
  ]);
  await fake.failNext(page, 'notificationMode', 'Unable to add push rule');
  await editor(page).getByRole('button', { name: 'Muted' }).click();
  await status(page).filter({ hasText: 'Unable to add push rule' }).waitFor();
  await page.closeAll();
});

test('markup in names and topics shows as text; a picture that is no image shows the refusal and loads nothing', async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  const members = [...MEMBERS.slice(0, 1), member('@x:example.org', `<b>${hostile}</b>`, { canKick: true })];
  const page = await openWith({ management: { [GENERAL]: view({ name: `<i>${hostile}</i>`, topic: hostile, members }) } }, 'Overview');
  assert.equal(await editor(page).getByLabel('Room name').inputValue(), `<i>${hostile}</i>`);
  assert.equal(await editor(page).getByLabel('Topic').inputValue(), hostile);
  await editor(page).getByRole('button', { name: 'People' }).click();
  const row = editor(page).locator('.managed-member').nth(1);
  assert.equal(await row.locator('.member-name span').textContent(), `<b>${hostile}</b>`);
  await row.getByRole('button', { name: 'Remove' }).click();
  assert.equal(await confirmation(page).locator('p').textContent(), `kick · <b>${hostile}</b>`);
  assert.equal(await editor(page).locator('img[src="x"], b').count(), 0);
  await confirmation(page).getByRole('button', { name: 'Cancel' }).click();

  await editor(page).getByRole('button', { name: 'Overview' }).click();
  const html = Buffer.from('<!doctype html><title>not a picture</title>');
  await editor(page).getByLabel('Room picture · public Matrix media').setInputFiles({ name: 'cat.png', mimeType: 'image/png', buffer: html });
  await status(page).filter({ hasText: 'Choose a valid PNG, JPEG or GIF up to 10 MB.' }).waitFor();
  assert.equal(await status(page).textContent(), recorded.refusals.picture);
  assert.deepEqual((await payloads(page, 'roomUpdate')).map((p) => p.value), [{ base64: html.toString('base64'), contentType: 'image/png' }]);
  assert.equal((await payloads(page, 'roomManagement')).length, 1);
  assert.equal((await fake.state(page)).management[GENERAL].avatarMxcUri, null);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('without a view: loading, then unavailable with a retry', async () => {
  const page = await s.open(basicWorld({ management: { [GENERAL]: view() } }));
  await fake.hold(page, 'roomManagement');
  await fake.failNext(page, 'roomManagement', 'Room is not joined or is unavailable: !general:example.org');
  await openSettings(page, 'People');
  await editor(page).getByText('Loading room details…').waitFor();
  assert.equal(await editor(page).getByRole('button', { name: 'Retry room details' }).isDisabled(), true);
  await fake.release(page, 'roomManagement');
  await editor(page).getByText('Room details are unavailable.').waitFor();
  await status(page).filter({ hasText: 'Room is not joined or is unavailable: !general:example.org' }).waitFor();
  // The notifications do not need the view.
  await editor(page).getByRole('button', { name: 'Notifications' }).click();
  await editor(page).getByRole('button', { name: 'Muted' }).waitFor();
  await editor(page).getByRole('button', { name: 'People' }).click();
  await editor(page).getByRole('button', { name: 'Retry room details' }).click();
  await editor(page).locator('.managed-member').first().waitFor();
  await page.closeAll();
});

test('screenshots of each tab at 760 and 1000 px', async () => {
  mkdirSync(screenshotDir, { recursive: true });
  const people = [{ userId: '@p1:example.org', displayName: 'Pat', sharedRooms: ['Chess'] }];
  for (const width of [760, 1000]) {
    const page = await s.open(basicWorld({ management: { [GENERAL]: view({ joinRule: 'knock' }) }, suggestions: people }), { width, height: 900 });
    await openSettings(page, 'Overview');
    await editor(page).getByLabel('Room name').waitFor();
    for (const tab of ['Overview', 'People', 'Collections', 'Notifications']) {
      await editor(page).locator('.editor-tabs').getByRole('button', { name: tab }).click();
      if (tab === 'People') await editor(page).getByLabel('Role for Bo').selectOption({ label: 'Admin' });
      await page.screenshot({ path: join(screenshotDir, `room-settings-${tab.toLowerCase()}-${width}.png`), fullPage: true });
      // Nothing reaches past the view's right edge.
      const overflow = await page.evaluate(() => {
        const box = document.querySelector('.room-settings');
        return box.scrollWidth - box.clientWidth;
      });
      assert.equal(overflow, 0, `${tab} at ${width}`);
    }
    await page.closeAll();
  }
});

// The bridge's `rooms` answer is read from the store; right after a leave the store may not have
// recorded it yet, while the sync's "roomSummaries" event, read after it was recorded, arrives first.
test('a room list answer read before the leave was recorded does not bring the room back after the sync dropped it', async () => {
  const page = await openWith({ management: { [GENERAL]: view() } }, 'Overview');
  const before = (await fake.state(page)).rooms;
  const remaining = before.filter((r) => r.id !== GENERAL);
  const earlier = (await fake.commands(page, 'rooms')).length;
  await fake.answerNext(page, 'rooms', before);
  await fake.hold(page, 'rooms');
  await editor(page).getByRole('button', { name: 'Leave room' }).click();
  await confirmation(page).getByRole('button', { name: 'Confirm' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'rooms'), 1));
  await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'roomSummaries', rooms: remaining }] });
  await eventually(async () => assert.equal(await page.locator('.sidebar').getByRole('button', { name: 'General' }).count(), 0));
  await fake.release(page, 'rooms');
  await eventually(async () => assert.equal((await fake.commands(page, 'rooms')).length >= 2, true));
  // The late answer, the one that still holds the room, has reached the page, and the page has rendered since.
  await eventually(async () =>
    assert.equal((await fake.answers(page, 'rooms')).slice(earlier).some((list) => list?.some((r) => r.id === GENERAL)), true),
  );
  await page.evaluate(() => new Promise((settled) => requestAnimationFrame(() => setTimeout(settled))));
  assert.equal(await page.locator('.sidebar').getByRole('button', { name: 'General' }).count(), 0);
  assert.equal(await page.locator('.sidebar').getByRole('button', { name: 'Random' }).count(), 1);
  await page.closeAll();
});

// Where the block stands against the window, measured once the press has been drawn: nothing scrolls it first.
function placeInWindow(locator) {
  return locator.evaluate(
    (el) =>
      new Promise((resolve) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const r = el.getBoundingClientRect();
            resolve({ top: r.top, bottom: r.bottom, height: innerHeight });
          }),
        ),
      ),
  );
}

test('a confirmation a press opens stands whole in the window, however far down the press was', async () => {
  const cases = [
    { tab: 'Overview', press: 'Leave room' },
    { tab: 'Overview', press: 'Save joining policy' },
    { tab: 'Overview', press: 'Save history policy' },
    { tab: 'Overview', press: 'Enable encryption' },
    { tab: 'People', press: 'Remove', row: 'Bo' },
  ];
  for (const c of cases) {
    const page = await s.open(basicWorld({ management: { [GENERAL]: view() } }), { width: 1200, height: 520 });
    await openSettings(page, c.tab);
    await editor(page).locator('.manage-unavailable').waitFor({ state: 'detached' });
    const scope = c.row ? editor(page).locator('.managed-member', { hasText: c.row }) : editor(page);
    await scope.getByRole('button', { name: c.press, exact: true }).click();
    const place = await placeInWindow(confirmation(page));
    assert.ok(place.top >= -1 && place.bottom <= place.height + 1, `${c.press}: ${JSON.stringify(place)}`);
    await page.closeAll();
  }
});
