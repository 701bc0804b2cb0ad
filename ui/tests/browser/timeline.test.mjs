import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, text, room, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const messageTexts = (page) => page.locator('.timeline .message .formatted-message').allTextContents();

function longWorld(count) {
  const world = basicWorld();
  world.timelines[GENERAL] = Array.from({ length: count }, (_, i) => text(`$m${i}`, GENERAL, i * 2, `message ${i}`));
  world.readState = { [GENERAL]: { readEventId: `$m${count - 1}`, readers: [] } };
  return world;
}

test('opening a room loads its newest page, marks where unread messages begin and reports it read', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.unread-divider').waitFor();
  assert.deepEqual(await messageTexts(page), ['Good morning, everyone', 'Coffee is ready', 'Meeting notes are up', 'Thanks!']);
  const [open] = await fake.commands(page, 'timelinePage');
  assert.deepEqual(open.payload, { roomId: GENERAL, limit: 50, eventId: null });
  const [readState] = await fake.commands(page, 'readState');
  assert.deepEqual(readState.payload, { roomId: GENERAL, eventIds: ['$g1', '$g2', '$g3', '$g4'] });
  // "New messages" stands right before the first unread event.
  const next = await page.locator('.unread-divider + article').getAttribute('id');
  assert.equal(next, 'event-$g3');
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'markRead')).map((c) => c.payload), [{ roomId: GENERAL, eventId: '$g4' }]));
  // The coffee message follows Ann's first within a minute: drawn as a continuation.
  assert.equal(await page.locator('article.continuation').count(), 1);
  // The view report follows the open room.
  await eventually(async () => assert.deepEqual((await fake.state(page)).view, { roomId: GENERAL, chat: true, atBottom: true }));
  await page.closeAll();
});

// A name or picture change as the bridge gives it: a member event of `userId`, sent by `userId`.
function profileChange(eventId, minute, userId, body) {
  return text(eventId, GENERAL, minute, body, {
    senderId: userId,
    content: { kind: 'member', body, eventType: 'm.room.member', membership: 'join', previousMembership: 'join', userId, safeHtml: undefined },
  });
}

test('"New messages" never stands above the user\'s own name and picture changes', async () => {
  const own = [profileChange('$p1', 12, ME, 'me is now known as Demo'), profileChange('$p2', 13, ME, 'Demo updated their profile')];
  const cases = [
    // [what follows the last read message, the room's unread count, the event after the divider or null]
    [own, 0, null],
    [own, 2, null],
    [[...own, text('$n1', GENERAL, 14, 'Welcome back', { senderId: '@bo:example.org', senderDisplayName: 'Bo' })], 1, 'event-$n1'],
    [[profileChange('$o1', 12, '@bo:example.org', 'Bo updated their profile'), ...own], 1, 'event-$o1'],
  ];
  for (const [after, unreadCount, expected] of cases) {
    const world = basicWorld();
    world.rooms[0] = { ...world.rooms[0], unreadCount };
    world.timelines[GENERAL].push(...after);
    world.readState = { [GENERAL]: { readEventId: '$g4', readers: [] } };
    const page = await s.open(world);
    await page.getByRole('button', { name: 'General' }).click();
    await page.locator(`[id="event-${after[after.length - 1].eventId}"]`).waitFor();
    await eventually(async () => assert.equal((await fake.commands(page, 'readState')).length, 1));
    const next = page.locator('.unread-divider + article');
    await eventually(async () => assert.equal(await page.locator('.unread-divider').count(), expected ? 1 : 0), { timeout: 1000 });
    if (expected) assert.equal(await next.getAttribute('id'), expected);
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  }
});

test('markRead waits until the window has the focus', async () => {
  const page = await s.open(basicWorld());
  await page.evaluate(() => {
    document.hasFocus = () => false;
  });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.unread-divider').waitFor();
  await page.waitForTimeout(150);
  assert.equal((await fake.commands(page, 'markRead')).length, 0);
  await page.evaluate(() => {
    document.hasFocus = () => true;
    window.dispatchEvent(new Event('focus'));
  });
  await eventually(async () => assert.equal((await fake.commands(page, 'markRead')).length, 1));
  // A second focus with nothing new sends nothing more.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForTimeout(100);
  assert.equal((await fake.commands(page, 'markRead')).length, 1);
  assert.ok((await fake.commands(page, 'connection')).length >= 2);
  await page.closeAll();
});

test('paging back joins older pages, holds live refreshes and the read report, and returns to the latest', async () => {
  const page = await s.open(longWorld(120));
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByText('message 119').waitFor();
  assert.equal(await page.locator('.timeline article').count(), 50);
  await page.getByRole('button', { name: 'Load older messages' }).click();
  await page.getByText('message 20', { exact: true }).waitFor();
  const pages = (await fake.commands(page, 'timelinePage')).map((c) => c.payload);
  assert.deepEqual(pages[1], { roomId: GENERAL, from: 'cursor-70', limit: 50 });
  assert.equal(await page.locator('.timeline article').count(), 100);
  await page.getByRole('button', { name: 'Viewing older history · Back to latest' }).waitFor();
  // While viewing older history, events do not refresh the timeline.
  await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'syncDelta', timelineRoomIds: [GENERAL] }] });
  await page.waitForTimeout(300);
  assert.equal((await fake.commands(page, 'timelinePage')).length, 2);
  await eventually(async () => assert.equal((await fake.state(page)).view.atBottom, false));
  await page.getByRole('button', { name: 'Viewing older history · Back to latest' }).click();
  await eventually(async () => assert.equal(await page.locator('.timeline article').count(), 50));
  assert.deepEqual((await fake.commands(page, 'timelinePage')).at(-1).payload, { roomId: GENERAL, limit: 50, from: null });
  await page.closeAll();
});

test('a repeated history cursor is reported and leaves the items as they were', async () => {
  const page = await s.open(longWorld(80));
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByText('message 79').waitFor();
  await fake.answerNext(page, 'timelinePage', { events: [text('$x', GENERAL, 0, 'should not show')], next: 'cursor-30' });
  await page.getByRole('button', { name: 'Load older messages' }).click();
  await page.getByRole('status').filter({ hasText: 'The server repeated its history cursor. Try refreshing the conversation.' }).waitFor();
  assert.equal(await page.getByText('should not show').count(), 0);
  await page.closeAll();
});

test('a burst of events for the open room gives one refresh; typing names show under the timeline', async () => {
  const page = await s.open({ ...basicWorld(), members: { [GENERAL]: [{ userId: '@ann:example.org', displayName: 'Ann Lee', presence: 'online', avatarMxcUri: null, avatarPath: null }] } });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.unread-divider').waitFor();
  const before = (await fake.commands(page, 'timelinePage')).length;
  for (let i = 0; i < 5; i++) {
    await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'syncDelta', historyUpdates: [{ roomId: GENERAL }] }] });
  }
  await page.waitForTimeout(500);
  assert.equal((await fake.commands(page, 'timelinePage')).length, before + 1);
  // The members panel names typing people by their display names, others by their local part.
  await page.getByRole('button', { name: 'Members' }).click();
  await page.getByRole('heading', { name: 'Members · 1' }).waitFor();
  await fake.emit(page, 'matrix-events', {
    epoch: 1,
    events: [{ kind: 'syncDelta', typingUpdates: [{ roomId: GENERAL, userIds: ['@ann:example.org', '@me:example.org', '@zed:example.org'] }] }],
  });
  await page.getByText('Ann Lee, zed are typing…').waitFor();
  await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'syncDelta', typingUpdates: [{ roomId: GENERAL, userIds: ['@me:example.org'] }] }] });
  await eventually(async () => assert.equal(await page.locator('.typing-indicator').textContent(), ''));
  await page.closeAll();
});

test('read receipts of others show on their event; older and threaded receipts are ignored', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.unread-divider').waitFor();
  await fake.emit(page, 'matrix-events', {
    epoch: 1,
    events: [
      {
        kind: 'syncDelta',
        receiptUpdates: [
          { roomId: GENERAL, userId: '@cy:example.org', eventId: '$g4', timestamp: 10, threadId: null },
          { roomId: GENERAL, userId: '@cy:example.org', eventId: '$g1', timestamp: 5, threadId: null },
          { roomId: GENERAL, userId: '@dee:example.org', eventId: '$g1', timestamp: 5, threadId: '$thread' },
          { roomId: GENERAL, userId: '@me:example.org', eventId: '$g1', timestamp: 50, threadId: 'main' },
        ],
      },
    ],
  });
  const reader = page.locator('#event-\\$g4 .reader-avatar');
  await reader.waitFor();
  await eventually(async () => assert.equal(await reader.getAttribute('title'), 'Reader cy read up to here'));
  assert.equal(await page.locator('.reader-avatar').count(), 1);
  const profiles = await fake.commands(page, 'receiptProfiles');
  assert.deepEqual(profiles[0].payload.userIds, ['@cy:example.org']);
  assert.match(profiles[0].payload.requestId, /^[0-9a-f]{32}$/);
  await page.closeAll();
});

test('two rooms opened in quick succession show only the second', async () => {
  const world = basicWorld();
  const page = await s.open(world);
  await page.locator('.room-row', { hasText: 'Random' }).waitFor();
  await fake.hold(page, 'timelinePage');
  await page.getByRole('button', { name: 'General' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'timelinePage'), 1));
  await page.getByRole('button', { name: 'Random' }).click();
  await page.getByText('random thought').waitFor();
  await fake.release(page, 'timelinePage');
  await page.waitForTimeout(150);
  assert.deepEqual(await messageTexts(page), ['random thought']);
  assert.equal(await page.locator('.conversation-header h1').textContent(), 'Random');
  await page.closeAll();
});

test('a room that leaves the room list closes', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.unread-divider').waitFor();
  await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'roomSummaries', rooms: [room('!random:example.org', 'Random')] }] });
  await page.getByText('Make yourself at home.').waitFor();
  assert.equal(await page.locator('.conversation-header h1').textContent(), 'Welcome back');
  await page.closeAll();
});

test('opening at an event centres it and holds the read report until the user returns to the latest', async () => {
  const page = await s.open(longWorld(120));
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  await fake.emit(page, 'notification-open', { roomId: GENERAL, eventId: '$m60' });
  const target = page.locator('#event-\\$m60');
  await target.waitFor();
  await eventually(async () => {
    const [box, element] = await Promise.all([page.locator('.timeline').boundingBox(), target.boundingBox()]);
    assert.ok(Math.abs(element.y + element.height / 2 - (box.y + box.height / 2)) < 30, 'the event stands in the middle');
  });
  assert.deepEqual((await fake.commands(page, 'timelinePage'))[0].payload, { roomId: GENERAL, limit: 50, eventId: '$m60' });
  await page.waitForTimeout(150);
  assert.equal((await fake.commands(page, 'markRead')).length, 0);
  await page.keyboard.press('Control+End');
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'markRead')).map((c) => c.payload.eventId), ['$m119']));
  await page.closeAll();
});

test('leaving the chat view and coming back keeps the reading position', async () => {
  const page = await s.open(longWorld(60));
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByText('message 59').waitFor();
  await page.locator('#event-\\$m30').scrollIntoViewIfNeeded();
  await page.locator('.timeline').evaluate((box) => box.scrollBy(0, -15));
  await page.waitForTimeout(100);
  const before = await page.locator('#event-\\$m30').boundingBox();
  await page.getByRole('button', { name: 'Delivery and outbox' }).click();
  await page.getByText('Nothing waiting to send.').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#event-\\$m30').waitFor();
  await eventually(async () => {
    const after = await page.locator('#event-\\$m30').boundingBox();
    assert.ok(Math.abs(after.y - before.y) < 2, `kept at ${before.y}, now ${after.y}`);
  });
  await page.closeAll();
});

test('a notification opens its room at the event, an invitation after fetching invitations, and nothing else', async () => {
  const page = await s.open(basicWorld());
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  await fake.emit(page, 'notification-open', { roomId: GENERAL, eventId: '$g2' });
  await page.locator('#event-\\$g2').waitFor();
  const opened = (await fake.commands(page, 'timelinePage')).find((c) => c.payload.eventId).payload;
  assert.deepEqual([opened.roomId, opened.eventId], [GENERAL, '$g2']);
  // The invitation arrived after the page last asked: the page asks again before it looks.
  await page.evaluate(() => window.__fake.state.invitations.push({ id: '!book:example.org', name: 'Book club' }));
  const asked = (await fake.commands(page, 'invitations')).length;
  await fake.emit(page, 'notification-open', { roomId: '!book:example.org' });
  await page.getByRole('dialog', { name: 'invitation' }).getByText('You have been invited to Book club.').waitFor();
  assert.equal((await fake.commands(page, 'invitations')).length, asked + 1);
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  await fake.emit(page, 'notification-open', { roomId: '!elsewhere:example.org' });
  await eventually(async () => assert.equal((await fake.commands(page, 'invitations')).length, asked + 2));
  await page.waitForTimeout(100);
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.closeAll();
});

test('the members panel finds members, lists at most 80 and retries a failed load', async () => {
  const list = Array.from({ length: 90 }, (_, i) => ({ userId: `@m${i}:example.org`, displayName: `Member ${i}`, presence: 'offline', avatarMxcUri: null, avatarPath: null }));
  const page = await s.open({ ...basicWorld(), members: { [GENERAL]: list } });
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline article').first().waitFor();
  await fake.failNext(page, 'members', 'Room is not joined or is unavailable: !general:example.org');
  await page.getByRole('button', { name: 'Members' }).click();
  const panel = page.getByRole('complementary', { name: 'Members' });
  await panel.getByRole('alert').filter({ hasText: 'Room is not joined or is unavailable' }).waitFor();
  await panel.getByRole('button', { name: 'Retry members' }).click();
  await panel.getByRole('heading', { name: 'Members · 90' }).waitFor();
  assert.equal(await panel.locator('.member').count(), 80);
  await panel.getByRole('searchbox', { name: 'Find a member' }).fill('@M8');
  assert.deepEqual(await panel.locator('.member-name').allTextContents(), ['Member 8', ...Array.from({ length: 10 }, (_, i) => `Member ${80 + i}`)]);
  assert.deepEqual((await fake.commands(page, 'members')).map((c) => c.payload), [{ roomId: GENERAL }, { roomId: GENERAL }]);
  await page.closeAll();
});

// Where the open chat stands: its scroll position (0 is the newest end) and whether the notice offers the latest.
async function chatPlace(page) {
  const scroll = await page.locator('.timeline').evaluate((box) => box.scrollTop);
  const notice = await page.getByRole('button', { name: 'Viewing older history · Back to latest' }).count();
  return { scroll, notice };
}

test('a chat read at its newest end is still there after the interface size changed elsewhere', async () => {
  const page = await s.open(longWorld(60));
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByText('message 59').waitFor();
  await eventually(async () => assert.deepEqual(await chatPlace(page), { scroll: 0, notice: 0 }));
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Appearance' }).click();
  await page.getByRole('slider', { name: 'Interface size' }).fill('1.4');
  await page.getByRole('button', { name: 'Save appearance' }).click();
  await page.locator('.settings-status', { hasText: 'Theme saved' }).waitFor();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('message 59').waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 100)))));
  const place = await chatPlace(page);
  assert.ok(Math.abs(place.scroll) <= 1 && place.notice === 0, JSON.stringify(place));
  await page.closeAll();
});

test('opening at the newest message is reading the latest; opening at an older one is viewing older history', async () => {
  for (const { eventId, notice, read } of [
    { eventId: '$m119', notice: 0, read: ['$m119'] },
    { eventId: '$m100', notice: 0, read: [] },
    { eventId: '$m60', notice: 1, read: [] },
  ]) {
    const page = await s.open(longWorld(120));
    await page.locator('.room-row', { hasText: 'General' }).waitFor();
    await fake.emit(page, 'notification-open', { roomId: GENERAL, eventId });
    await page.locator(`#event-\\${eventId}`).waitFor();
    await page.locator('.timeline-loading').waitFor({ state: 'detached' });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 150))));
    assert.equal((await chatPlace(page)).notice, notice, eventId);
    assert.deepEqual((await fake.commands(page, 'markRead')).map((c) => c.payload.eventId), read, eventId);
    await page.closeAll();
  }
});

test('"Load older messages" can only be pressed while older history can exist', async () => {
  const creation = (extra = {}) =>
    text('$create', GENERAL, 0, 'Unsupported event: m.room.create', {
      content: { kind: 'unsupported', body: 'Unsupported event: m.room.create', eventType: 'm.room.create', safeHtml: null },
      ...extra,
    });
  for (const { name, first, next, enabled } of [
    { name: 'the creation event shown, a cursor given', first: creation(), next: 'cursor-1', enabled: false },
    { name: 'an encrypted event calling itself the creation', first: creation({ isEncrypted: true }), next: 'cursor-1', enabled: true },
    { name: 'an ordinary first message, a cursor given', first: text('$first', GENERAL, 0, 'first words'), next: 'cursor-1', enabled: true },
    { name: 'no cursor', first: text('$first', GENERAL, 0, 'first words'), next: null, enabled: false },
  ]) {
    const world = basicWorld();
    const events = [first, ...world.timelines[GENERAL]];
    const page = await s.open(world);
    await fake.answerNext(page, 'timelinePage', { events, next });
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByText('Thanks!').waitFor();
    await page.locator('.timeline-loading').waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: 'Load older messages' }).isEnabled(), enabled, name);
    await page.closeAll();
  }
});
