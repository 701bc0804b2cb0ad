import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, room, text } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const FAR = '!far:remote.example';

const dialog = (page) => page.getByRole('dialog');
const status = (page) => dialog(page).getByRole('status');

async function openJoinDialog(page) {
  await page.getByRole('button', { name: 'Join or create a room' }).first().click();
  await dialog(page).getByRole('heading', { name: 'Join a room' }).waitFor();
}

async function payloads(page, name) {
  return (await fake.commands(page, name)).map((c) => c.payload);
}

function person(n, extra = {}) {
  return { userId: `@p${n}:example.org`, displayName: `Person ${n}`, sharedRooms: ['General'], ...extra };
}

test('the join button and the empty state open the dialog; joining by address opens the room', async () => {
  const page = await s.open(basicWorld());
  await page.locator('.empty-state').getByRole('button', { name: 'Join or create a room' }).click();
  await dialog(page).getByRole('heading', { name: 'Join a room' }).waitFor();
  assert.deepEqual(await dialog(page).locator('.editor-tabs button').allTextContents(), ['Join by address', 'Directory', 'Create room']);
  assert.equal(await dialog(page).getAttribute('class'), 'dialog wide');
  await dialog(page).getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await dialog(page).count(), 0);

  await page.locator('.nav-action').click();
  await dialog(page).getByLabel('Room ID or alias').fill('#lobby:example.org');
  await dialog(page).getByRole('button', { name: 'Join room' }).click();
  await page.locator('.conversation-header h1', { hasText: '#lobby:example.org' }).waitFor();
  assert.equal(await dialog(page).count(), 0);
  assert.deepEqual(await payloads(page, 'joinRoom'), [{ roomId: '#lobby:example.org', via: [] }]);
  assert.deepEqual(await payloads(page, 'inviteSuggestions'), [{ roomId: null }, { roomId: null }]);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('one action at a time; a joined room that is not listed yet is opened again without a second join', async () => {
  const page = await s.open(basicWorld());
  await openJoinDialog(page);
  await dialog(page).getByLabel('Room ID or alias').fill(FAR);
  await fake.hold(page, 'joinRoom');
  await fake.answerNext(page, 'joinRoom', { roomId: FAR });
  await dialog(page).getByRole('button', { name: 'Join room' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'joinRoom'), 1));
  // Busy: the buttons are disabled, Enter in the field does nothing and the dialog stays open.
  assert.equal(await dialog(page).getByRole('button', { name: 'Join room' }).isDisabled(), true);
  await dialog(page).getByLabel('Room ID or alias').press('Enter');
  await page.keyboard.press('Escape');
  assert.equal(await dialog(page).count(), 1);
  await fake.release(page, 'joinRoom');
  // The answer names a room the list does not hold yet.
  await status(page).filter({ hasText: 'The room was joined. Waiting for sync; try Open again.' }).waitFor();
  assert.equal((await payloads(page, 'joinRoom')).length, 1);

  await page.evaluate((id) => window.__fake.state.rooms.push({ ...window.__fake.state.rooms[0], id, name: 'Far away' }), FAR);
  await dialog(page).getByRole('button', { name: 'Join room' }).click();
  await page.locator('.conversation-header h1', { hasText: 'Far away' }).waitFor();
  assert.equal((await payloads(page, 'joinRoom')).length, 1);
  await page.closeAll();
});

test('a permalink to a room not joined opens the dialog; its servers go only with its own address', async () => {
  const via = Array.from({ length: 11 }, (_, i) => `via=s${i}.example`).join('&');
  const link = `https://matrix.to/#/${encodeURIComponent(FAR)}/%24e1?${via}`;
  const world = basicWorld({ directory: [[{ room_id: FAR, name: 'Far' }, { room_id: '!near:example.org', name: 'Near' }]] });
  world.timelines[GENERAL].push(text('$link', GENERAL, 20, 'link', { content: { safeHtml: `<a href="${link}">far room</a>` } }));
  const page = await s.open(world);
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('#event-\\$link a').click();
  await dialog(page).getByRole('heading', { name: 'Join a room' }).waitFor();
  assert.equal(await dialog(page).getByLabel('Room ID or alias').inputValue(), FAR);
  assert.deepEqual(await fake.hostCalls(page, 'open_link'), []);
  const ten = Array.from({ length: 10 }, (_, i) => `s${i}.example`);

  // From the directory: the permalink's room with its servers, another room with none.
  await dialog(page).getByRole('button', { name: 'Directory' }).click();
  await dialog(page).getByRole('button', { name: 'Search' }).click();
  await dialog(page).locator('.result-card').nth(1).waitFor();
  await fake.failNext(page, 'joinRoom', 'M_FORBIDDEN');
  await dialog(page).locator('.result-card', { hasText: 'Near' }).getByRole('button', { name: 'Join room' }).click();
  await status(page).filter({ hasText: 'M_FORBIDDEN' }).waitFor();
  await dialog(page).locator('.result-card', { hasText: 'Far' }).getByRole('button', { name: 'Join room' }).click();
  // The room opens at the permalink's event.
  await page.locator('.conversation-header h1', { hasText: FAR }).waitFor();
  assert.deepEqual(await payloads(page, 'joinRoom'), [
    { roomId: '!near:example.org', via: [] },
    { roomId: FAR, via: ten },
  ]);
  assert.deepEqual((await payloads(page, 'timelinePage')).filter((p) => p.eventId).at(-1), { roomId: FAR, limit: 50, eventId: '$e1' });
  await page.closeAll();
});

test('the directory shows each page as text, leaves out entries without a room ID and offers more only with a cursor', async () => {
  const pages = [
    [{ room_id: '!a:example.org', name: '<b>Bold</b> room', topic: '<img src=x onerror=alert(1)>' }, { name: 'No ID' }, { room_id: 5, name: 'Number' }, { room_id: '!b:example.org', canonical_alias: '#bee:example.org' }],
    [{ room_id: '!c:example.org' }],
  ];
  const page = await s.open(basicWorld({ directory: pages }));
  await openJoinDialog(page);
  await dialog(page).getByRole('button', { name: 'Directory' }).click();
  assert.equal(await dialog(page).locator('.result-card').count(), 0);
  await dialog(page).getByLabel('Search public rooms').fill('bo');
  await dialog(page).getByRole('button', { name: 'Search' }).click();
  await dialog(page).locator('.result-card').nth(1).waitFor();
  const titles = () => dialog(page).locator('.result-card h3').allTextContents();
  assert.deepEqual(await titles(), ['<b>Bold</b> room', '#bee:example.org']);
  assert.equal(await dialog(page).locator('.result-card p').first().textContent(), '<img src=x onerror=alert(1)>');
  assert.equal(await dialog(page).locator('.result-card img, .result-card b').count(), 0);
  await dialog(page).getByRole('button', { name: 'More rooms' }).click();
  await eventually(async () => assert.deepEqual(await titles(), ['<b>Bold</b> room', '#bee:example.org', '!c:example.org']));
  assert.equal(await dialog(page).getByRole('button', { name: 'More rooms' }).count(), 0);
  assert.deepEqual(await payloads(page, 'publicDirectory'), [
    { query: 'bo', since: null },
    { query: 'bo', since: '1' },
  ]);
  // A new search replaces the list.
  await fake.answerNext(page, 'publicDirectory', { rooms: [{ room_id: '!d:example.org', name: 'Fresh' }], next: null });
  await dialog(page).getByRole('button', { name: 'Search' }).click();
  await eventually(async () => assert.deepEqual(await titles(), ['Fresh']));
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the creation form sends what was typed once; a changed topic creates again', async () => {
  const page = await s.open(basicWorld({ suggestions: [person(1)] }));
  await openJoinDialog(page);
  await dialog(page).getByRole('button', { name: 'Create room' }).first().click();
  await dialog(page).getByLabel('Room name').fill('  Book club ');
  await dialog(page).getByLabel('Topic').fill('Chapter one');
  await dialog(page).getByLabel('List as a public room').check();
  await dialog(page).getByLabel('Invite people').fill('@cy:example.org');
  await dialog(page).getByRole('button', { name: 'Add person' }).click();
  await dialog(page).locator('.suggestion-list button', { hasText: 'Person 1' }).click();
  assert.equal(await dialog(page).locator('.suggestion-list button').count(), 0);
  await fake.answerNext(page, 'createRoom', { roomId: '!later:example.org' });
  const create = () => dialog(page).locator('footer').getByRole('button', { name: 'Create room' }).click();
  await create();
  await status(page).filter({ hasText: 'The room was joined. Waiting for sync; try Open again.' }).waitFor();
  // Pressed again unchanged: only the room list is asked again.
  const listed = (await fake.commands(page, 'rooms')).length;
  await create();
  await eventually(async () => assert.equal((await fake.commands(page, 'rooms')).length, listed + 1));
  await eventually(async () => assert.equal(await dialog(page).locator('footer').getByRole('button', { name: 'Create room' }).isEnabled(), true));
  const sent = {
    name: '  Book club ', topic: 'Chapter one', public: true, encrypted: true, invites: ['@cy:example.org', '@p1:example.org'],
  };
  assert.deepEqual(await payloads(page, 'createRoom'), [sent]);
  await dialog(page).getByLabel('Topic').fill('Chapter two');
  await create();
  await page.locator('.conversation-header h1', { hasText: 'Book club' }).waitFor();
  assert.deepEqual(await payloads(page, 'createRoom'), [sent, { ...sent, topic: 'Chapter two' }]);
  await page.closeAll();
});

test('at most 20 invitees, the 21st refused silently; suggestions filter over any field, at most 20 shown', async () => {
  const people = Array.from({ length: 30 }, (_, i) => person(i + 1, i === 29 ? { displayName: '<i>Zed</i>', sharedRooms: ['Chess club'] } : {}));
  const page = await s.open(basicWorld({ suggestions: people }));
  await openJoinDialog(page);
  await dialog(page).getByRole('button', { name: 'Create room' }).first().click();
  const shown = () => dialog(page).locator('.suggestion-list button small').allTextContents();
  await eventually(async () => assert.equal((await shown()).length, 20));
  assert.deepEqual((await shown()).slice(0, 2), ['@p1:example.org', '@p2:example.org']);
  const filter = dialog(page).getByLabel('Search suggested people');
  await filter.fill('CHESS');  // a shared room's label
  assert.deepEqual(await shown(), ['@p30:example.org']);
  assert.match(await dialog(page).locator('.suggestion-list button').first().textContent(), /<i>Zed<\/i>@p30:example\.org$/u);
  assert.equal(await dialog(page).locator('.suggestion-list i').count(), 0);
  await filter.fill('p2');  // part of the user ID: @p2 and @p20 to @p29
  assert.equal((await shown()).length, 11);
  await filter.fill('');

  const field = dialog(page).getByLabel('Invite people');
  for (let i = 1; i <= 21; i++) {
    await field.fill(`@guest${i}:example.org`);
    await dialog(page).getByRole('button', { name: 'Add person' }).click();
  }
  assert.equal(await dialog(page).locator('.attachment-drafts .chip').count(), 20);
  assert.equal(await field.inputValue(), '');
  assert.equal(await status(page).count(), 0);
  // A full list takes no suggestion either; removing one makes room again.
  await dialog(page).locator('.suggestion-list button').first().click();
  assert.equal(await dialog(page).locator('.attachment-drafts .chip').count(), 20);
  await dialog(page).getByRole('button', { name: 'Remove @guest3:example.org' }).click();
  await dialog(page).locator('.suggestion-list button').first().click();
  assert.equal(await dialog(page).locator('.attachment-drafts .chip', { hasText: '@p1:example.org' }).count(), 1);
  await page.closeAll();
});

test('a failure of the suggestions is shown and the form stays usable', async () => {
  const page = await s.open(basicWorld());
  await fake.failNext(page, 'inviteSuggestions', 'Not signed in');
  await openJoinDialog(page);
  await status(page).filter({ hasText: 'Suggestions: Not signed in' }).waitFor();
  await dialog(page).getByLabel('Room ID or alias').fill(GENERAL);
  await dialog(page).getByRole('button', { name: 'Join room' }).click();
  await page.locator('.conversation-header h1', { hasText: 'General' }).waitFor();
  await page.closeAll();
});

test('an invitee shows as a chip: its own background and border, the × clear of the text, inside the dialog', async () => {
  const ids = ['@demo-friend:localhost', `@${'w'.repeat(120)}:example.org`];
  const page = await s.open(basicWorld(), { width: 1400, height: 840 });
  await openJoinDialog(page);
  await dialog(page).getByRole('button', { name: 'Create room' }).first().click();
  for (const id of ids) {
    await dialog(page).getByLabel('Invite people').fill(id);
    await dialog(page).getByRole('button', { name: 'Add person' }).click();
  }
  const chips = await dialog(page).locator('.attachment-drafts .chip').evaluateAll((list) =>
    list.map((chip) => {
      const range = document.createRange();
      range.selectNodeContents(chip.firstChild);
      const words = range.getBoundingClientRect();
      const remove = chip.querySelector('button').getBoundingClientRect();
      const style = getComputedStyle(chip);
      const outer = chip.closest('dialog').getBoundingClientRect();
      const box = chip.getBoundingClientRect();
      return {
        text: chip.firstChild.textContent,
        background: style.backgroundColor !== getComputedStyle(chip.closest('dialog')).backgroundColor && style.backgroundColor !== 'rgba(0, 0, 0, 0)',
        framed: parseFloat(style.borderTopWidth) >= 1 && parseFloat(style.borderTopLeftRadius) > 0,
        gap: remove.left - words.right >= 4,
        inside: box.left >= outer.left && box.right <= outer.right,
      };
    }),
  );
  assert.deepEqual(chips, ids.map((text) => ({ text, background: true, framed: true, gap: true, inside: true })));
  await page.closeAll();
});
