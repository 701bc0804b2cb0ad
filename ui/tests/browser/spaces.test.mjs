import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const TEAM = '!team:example.org';
const SUB = '!sub:example.org';
const QUIET = '!quiet:example.org';
const GENERAL = '!general:example.org';
const LOBBY = '!lobby:example.org';

const dialog = (page) => page.getByRole('dialog');
const levelRows = (page) => dialog(page).locator('.space-rooms .space-row');
const levelNames = (page) => dialog(page).locator('.space-rooms .space-row strong').allTextContents();
const trailButtons = (page) => dialog(page).locator('.inline-actions button').allTextContents();
const sidebarRooms = (page) => page.locator('.sidebar .room-label').allTextContents();
const idle = (page) => eventually(async () => assert.equal(await dialog(page).getByRole('status').count(), 0));

async function payloads(page, name) {
  return (await fake.commands(page, name)).map((c) => c.payload);
}

function spacesWorld(extra = {}) {
  return basicWorld({
    spaces: [
      { id: TEAM, name: 'Team', avatarMxcUri: null, children: [GENERAL, '!random:example.org'] },
      { id: QUIET, name: 'Quiet corner', avatarMxcUri: null, children: [] },
    ],
    hierarchies: {
      [TEAM]: [
        [
          { room_id: TEAM, name: 'Team', room_type: 'm.space', num_joined_members: 3, children_state: [] },
          { room_id: GENERAL, name: 'General', num_joined_members: 5 },
          { room_id: SUB, name: 'Subteam', room_type: 'm.space', num_joined_members: 2 },
          { room_id: LOBBY, name: 'Lobby', topic: 'Say hi', num_joined_members: 7 },
        ],
        [
          { room_id: LOBBY, name: 'Lobby again' },
          { room_id: '!far:example.org', name: 'Far' },
        ],
      ],
      [SUB]: [[{ room_id: SUB, name: 'Subteam', room_type: 'm.space' }, { room_id: '!deep:example.org', name: 'Deep', num_joined_members: 1 }]],
      [QUIET]: [[{ room_id: QUIET, name: 'Quiet corner', room_type: 'm.space' }]],
    },
    ...extra,
  });
}

async function openServerDialog(page) {
  await page.locator('.sidebar .server-button').click();
  await dialog(page).getByRole('heading', { name: 'Your server' }).waitFor();
}

async function explore(page, name) {
  await dialog(page).locator('.space-row', { has: page.locator('strong', { hasText: name }) }).getByRole('button', { name: 'Explore' }).click();
  await dialog(page).locator('h3', { hasText: name }).waitFor();
  await idle(page);
}

test('the server button opens "Your server" with the joined spaces and their number of children', async () => {
  const page = await s.open(spacesWorld());
  await openServerDialog(page);
  assert.equal(await dialog(page).getAttribute('class'), 'dialog wide');
  assert.equal(await dialog(page).getAttribute('aria-label'), 'server');
  await dialog(page).getByText('https://example.org', { exact: true }).waitFor();
  const rows = dialog(page).locator('.spaces-browser > .space-row');
  assert.deepEqual(await rows.locator('strong').allTextContents(), ['Team', 'Quiet corner']);
  assert.deepEqual(await rows.locator('small').allTextContents(), ['2 direct children', '0 direct children']);
  assert.deepEqual(await dialog(page).locator('.list-button').allTextContents(), ['All conversations', 'Bookmarks', 'Settings']);
  // The first button has the focus.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'All conversations');
  await dialog(page).getByRole('button', { name: 'Settings' }).click();
  assert.equal(await dialog(page).count(), 0);
  await page.locator('.workspace.settings-view').waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('without joined spaces the browser says how to get one', async () => {
  const page = await s.open(basicWorld());
  await openServerDialog(page);
  await dialog(page).getByText('Joined Matrix Spaces will appear here. You can join a Space through its Matrix address.').waitFor();
  assert.equal(await dialog(page).locator('.space-row').count(), 0);
  await page.closeAll();
});

test('"Show chats" selects the space before the sidebar is filtered; "All conversations" brings every room back', async () => {
  const page = await s.open(spacesWorld());
  assert.deepEqual((await sidebarRooms(page)).sort(), ['Bo', 'General', 'Random']);
  await openServerDialog(page);
  await fake.hold(page, 'selectSpace');
  await dialog(page).locator('.space-row', { hasText: 'Team' }).getByRole('button', { name: 'Show chats' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'selectSpace'), 1));
  // Not filtered while the core has not kept the choice.
  assert.deepEqual((await sidebarRooms(page)).sort(), ['Bo', 'General', 'Random']);
  await fake.release(page, 'selectSpace');
  await eventually(async () => assert.equal(await dialog(page).count(), 0));
  assert.deepEqual((await sidebarRooms(page)).sort(), ['General', 'Random']);
  assert.equal((await fake.state(page)).features.selectedSpaceId, TEAM);

  // A space the core refuses: the text in the status line, the dialog stays and nothing changes.
  await openServerDialog(page);
  await fake.failNext(page, 'selectSpace', 'Space is not joined');
  await dialog(page).locator('.space-row', { hasText: 'Quiet corner' }).getByRole('button', { name: 'Show chats' }).click();
  await page.locator('.status-banner', { hasText: 'Space is not joined' }).waitFor();
  assert.equal(await dialog(page).count(), 1);
  assert.deepEqual((await sidebarRooms(page)).sort(), ['General', 'Random']);

  await dialog(page).getByRole('button', { name: 'All conversations' }).click();
  await eventually(async () => assert.equal(await dialog(page).count(), 0));
  assert.deepEqual((await sidebarRooms(page)).sort(), ['Bo', 'General', 'Random']);
  assert.deepEqual(await payloads(page, 'selectSpace'), [{ spaceId: TEAM }, { spaceId: QUIET }, { spaceId: null }]);
  assert.equal((await fake.state(page)).features.selectedSpaceId, null);
  await page.closeAll();
});

test('exploring: subspaces extend the trail, a trail button cuts it, rooms are shown once and joined ones read "Open"', async () => {
  const page = await s.open(spacesWorld());
  await openServerDialog(page);
  await explore(page, 'Team');
  assert.deepEqual(await trailButtons(page), ['← Your Spaces', 'Team']);
  // The space itself is not its own child.
  assert.deepEqual(await levelNames(page), ['General', 'Subteam', 'Lobby']);
  assert.deepEqual(await levelRows(page).locator('button').allTextContents(), ['Open', 'Explore', 'Join room']);
  assert.deepEqual(await levelRows(page).nth(2).locator('small').allTextContents(), ['Say hi', '7 members']);
  // A room listed again on the next page is shown once.
  await dialog(page).getByRole('button', { name: 'Load more' }).click();
  await eventually(async () => assert.deepEqual(await levelNames(page), ['General', 'Subteam', 'Lobby', 'Far']));
  assert.equal(await dialog(page).getByRole('button', { name: 'Load more' }).count(), 0);

  await explore(page, 'Subteam');
  assert.deepEqual(await trailButtons(page), ['← Your Spaces', 'Team', 'Subteam']);
  assert.deepEqual(await levelNames(page), ['Deep']);
  await dialog(page).locator('.inline-actions').getByRole('button', { name: 'Team', exact: true }).click();
  // The heading changes at once; the rooms when the answer comes.
  await dialog(page).locator('h3', { hasText: 'Team' }).waitFor();
  await idle(page);
  assert.deepEqual(await trailButtons(page), ['← Your Spaces', 'Team']);
  assert.deepEqual(await levelNames(page), ['General', 'Subteam', 'Lobby']);
  assert.deepEqual(await payloads(page, 'spaceHierarchy'), [
    { roomId: TEAM, from: null },
    { roomId: TEAM, from: '1' },
    { roomId: SUB, from: null },
    { roomId: TEAM, from: null },
  ]);

  // "Open" on a joined room opens it and closes the dialog.
  await levelRows(page).filter({ hasText: 'General' }).getByRole('button', { name: 'Open' }).click();
  await page.locator('.conversation-header h1', { hasText: 'General' }).waitFor();
  assert.equal(await dialog(page).count(), 0);
  assert.deepEqual(await payloads(page, 'joinRoom'), []);

  // A space without children lists nothing below its heading.
  await openServerDialog(page);
  await explore(page, 'Quiet corner');
  assert.equal(await levelRows(page).count(), 0);
  await dialog(page).getByRole('button', { name: '← Your Spaces' }).click();
  await dialog(page).getByRole('heading', { name: 'Your Spaces' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a joined room whose opening failed reads "Open joined room" and is never joined twice', async () => {
  const page = await s.open(spacesWorld());
  await openServerDialog(page);
  await explore(page, 'Team');
  // The server answers, but the room list does not hold the room yet.
  await fake.answerNext(page, 'joinRoom', { roomId: LOBBY });
  await levelRows(page).filter({ hasText: 'Lobby' }).getByRole('button', { name: 'Join room' }).click();
  await dialog(page).getByRole('alert').filter({ hasText: 'The room was joined. Waiting for sync; try Open again.' }).waitFor();
  const lobby = levelRows(page).filter({ hasText: 'Lobby' }).getByRole('button');
  assert.equal(await lobby.textContent(), 'Open joined room');
  assert.deepEqual(await payloads(page, 'joinRoom'), [{ roomId: LOBBY, via: [] }]);

  // Pressed again before sync: only the room list is asked again.
  const listed = (await fake.commands(page, 'rooms')).length;
  await lobby.click();
  await eventually(async () => assert.equal((await fake.commands(page, 'rooms')).length, listed + 1));
  await idle(page);
  assert.equal((await payloads(page, 'joinRoom')).length, 1);

  // Once sync has it, the press opens it.
  await page.evaluate((id) => window.__fake.state.rooms.push({ ...window.__fake.state.rooms[0], id, name: 'Lobby', unreadCount: 0 }), LOBBY);
  await lobby.click();
  await page.locator('.conversation-header h1', { hasText: 'Lobby' }).waitFor();
  assert.equal(await dialog(page).count(), 0);
  assert.equal((await payloads(page, 'joinRoom')).length, 1);
  await page.closeAll();
});

test('an answer that arrives after "← Your Spaces" is dropped', async () => {
  const page = await s.open(spacesWorld());
  await openServerDialog(page);
  await explore(page, 'Team');
  await fake.hold(page, 'spaceHierarchy');
  await levelRows(page).filter({ hasText: 'Subteam' }).getByRole('button', { name: 'Explore' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'spaceHierarchy'), 1));
  await dialog(page).getByRole('status').filter({ hasText: 'Loading Space…' }).waitFor();
  assert.equal(await dialog(page).getByRole('button', { name: '← Your Spaces' }).isDisabled(), true);
  // A press that lands before the disabled state is drawn.
  await page.evaluate(() => {
    const back = [...document.querySelectorAll('dialog .inline-actions button')].find((b) => b.textContent === '← Your Spaces');
    back.disabled = false;
    back.click();
  });
  await dialog(page).getByRole('heading', { name: 'Your Spaces' }).waitFor();
  await fake.release(page, 'spaceHierarchy');
  await eventually(async () => assert.equal(await fake.waiting(page, 'spaceHierarchy'), 0));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await dialog(page).getByRole('heading', { name: 'Your Spaces' }).count(), 1);
  assert.equal(await dialog(page).locator('.inline-actions').count(), 0);
  assert.equal(await levelRows(page).count(), 0);
  // Nothing is left loading: the top level is usable.
  assert.equal(await dialog(page).getByRole('status').count(), 0);
  assert.equal(await dialog(page).getByRole('button', { name: 'Explore' }).first().isEnabled(), true);
  await page.closeAll();
});

test('a hostile space: odd entries are mended or left out, markup stays text, loops only follow presses', async () => {
  const A = '!a:example.org';
  const B = '!b:example.org';
  const hostile = [
    { name: 'No ID', num_joined_members: 4 },
    { room_id: 7, name: 'Number ID' },
    null,
    { room_id: '!m1:example.org', name: '<b>Bold</b> <img src=x onerror="window.__owned=1">', topic: '<script>window.__owned=2</script>', num_joined_members: -3, avatar_url: 'https://evil.example/a.png' },
    { room_id: '!m2:example.org', name: 'Fraction', num_joined_members: 2.5, avatar_url: 'mxc://example.org/../x' },
    { room_id: '!m3:example.org', name: 'Text count', num_joined_members: '12' },
    { room_id: B, name: 'Space B', room_type: 'm.space', num_joined_members: 1 },
  ];
  const page = await s.open(
    basicWorld({
      spaces: [{ id: A, name: 'Space A', avatarMxcUri: 'javascript:alert(1)', children: [B] }],
      hierarchies: {
        [A]: [hostile, [{ room_id: '!m4:example.org', name: 'Second page' }]],
        [B]: [[{ room_id: B, name: 'Space B', room_type: 'm.space' }, { room_id: A, name: 'Space A', room_type: 'm.space' }]],
      },
    }),
  );
  await openServerDialog(page);
  await explore(page, 'Space A');
  assert.deepEqual(await levelNames(page), ['<b>Bold</b> <img src=x onerror="window.__owned=1">', 'Fraction', 'Text count', 'Space B']);
  assert.equal(await levelRows(page).nth(0).locator('small').first().textContent(), '<script>window.__owned=2</script>');
  assert.deepEqual(
    await levelRows(page).locator('small:last-child').allTextContents(),
    ['0 members', '0 members', '0 members', '1 members'],
  );
  assert.equal(await dialog(page).locator('b, img, script').count(), 0);
  // Pictures that are no Matrix content URIs are never asked for: the initials stand.
  assert.equal(await dialog(page).locator('.avatar.has-picture').count(), 0);
  assert.equal(await dialog(page).locator('.avatar-initial').count(), 4);
  assert.deepEqual(await payloads(page, 'customMedia'), []);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  // A and B hold each other: each level is one press, and nothing is loaded by itself.
  await explore(page, 'Space B');
  await explore(page, 'Space A');
  assert.deepEqual(await trailButtons(page), ['← Your Spaces', 'Space A', 'Space B', 'Space A']);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await payloads(page, 'spaceHierarchy')).length, 3);

  // A server that repeats its token: "Load more" adds nothing and is only ever pressed by the user.
  for (const rooms of [hostile, [{ room_id: '!m1:example.org', name: 'Again' }]]) {
    await fake.answerNext(page, 'spaceHierarchy', { rooms, next: '1' });
    await dialog(page).getByRole('button', { name: 'Load more' }).click();
    await idle(page);
    assert.deepEqual(await levelNames(page), ['<b>Bold</b> <img src=x onerror="window.__owned=1">', 'Fraction', 'Text count', 'Space B']);
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual((await payloads(page, 'spaceHierarchy')).slice(3), [
    { roomId: A, from: '1' },
    { roomId: A, from: '1' },
  ]);

  // A failed page keeps the rooms shown, with the library's text in the error line.
  await fake.failNext(page, 'spaceHierarchy', 'the server returned an error: [502] Bad Gateway');
  await dialog(page).getByRole('button', { name: 'Load more' }).click();
  await dialog(page).getByRole('alert').filter({ hasText: 'the server returned an error: [502] Bad Gateway' }).waitFor();
  await idle(page);
  assert.equal(await levelRows(page).count(), 4);
  assert.equal(await dialog(page).getByRole('button', { name: 'Load more' }).isEnabled(), true);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
