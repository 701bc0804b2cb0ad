import { test } from 'node:test';
import assert from 'node:assert/strict';
import { groupTimelineItems, isContinuation, layoutGroups, unreadMarkerFor, mergeOlderPage } from '../../src/lib/timeline.js';
import { filterBySpace, sortRooms, roomSections, adjacentRoom, switcherResults } from '../../src/lib/rooms.js';

const item = (eventId, t, extra = {}) => ({
  eventId, roomId: '!r', senderId: '@a', timestampUnixMs: t, visualGroupId: null, replyToEventId: null,
  content: { kind: 'text', body: eventId }, ...extra,
});
const media = (eventId, t, group, sender = '@a') => item(eventId, t, { visualGroupId: group, senderId: sender, content: { kind: 'media', mediaKind: 'Image' } });

test('groupTimelineItems', () => {
  const ids = (groups) => groups.map((g) => g.map((i) => i.eventId));
  const cases = [
    [[media('a', 1, 'g'), media('b', 2, 'g')], [['a', 'b']]],
    [[media('a', 1, 'g'), item('t', 2), media('b', 3, 'g')], [['a'], ['t'], ['b']]],
    [[media('a', 1, 'g'), media('b', 2, 'g', '@b')], [['a'], ['b']]],
    [[media('a', 1, null), media('b', 2, null)], [['a'], ['b']]],
    [[item('b', 5), item('a', 1), item('c', 5)], [['a'], ['b'], ['c']]],
    [[item('a', 1, { content: { kind: 'text', body: 'old' } }), item('a', 1, { content: { kind: 'text', body: 'new' } })], [['a']]],
  ];
  for (const [items, expected] of cases) assert.deepEqual(ids(groupTimelineItems(items)), expected);
  assert.equal(groupTimelineItems(cases[5][0])[0][0].content.body, 'new');
});

test('isContinuation', () => {
  const prev = item('p', 1000);
  const cases = [
    [item('x', 61000), true],
    [item('x', 61001), false],
    [item('x', 999), false],
    [item('x', 2000, { replyToEventId: '$p' }), false],
    [item('x', 2000, { senderId: '@b' }), false],
    [item('x', 2000, { content: { kind: 'notice' } }), false],
    [item('x', 2000, { content: { kind: 'unsupported' } }), false],
  ];
  for (const [next, expected] of cases) assert.equal(isContinuation(prev, next), expected, JSON.stringify(next));
  assert.equal(isContinuation(undefined, prev), false);
});

test('layoutGroups places date and unread dividers', () => {
  const eve = new Date(2025, 11, 31, 23, 59).getTime();
  const morning = new Date(2026, 0, 1, 0, 1).getTime();
  const groups = [[item('a', eve)], [item('b', morning)], [item('c', morning + 1000)]];
  const laid = layoutGroups(groups, 'c');
  assert.deepEqual(laid.map((g) => [g.dateDivider, g.unreadDivider, g.continuation]), [
    [true, false, false], [true, false, false], [false, true, false],
  ]);
  assert.equal(layoutGroups(groups, null)[2].continuation, true);
});

test('unreadMarkerFor', () => {
  const events = ['e1', 'e2', 'e3', 'e4'].map((id, i) => item(id, i));
  const cases = [
    ['e2', 3, 'e3'], ['e4', 0, null], ['gone', 2, 'e1'], ['gone', 0, null], [null, 1, 'e1'],
  ];
  for (const [read, unread, expected] of cases) assert.equal(unreadMarkerFor(events, read, unread), expected);
});

test('unreadMarkerFor passes over the own user\'s name and picture changes', () => {
  const change = (id, t, userId = '@me') =>
    item(id, t, { senderId: userId, content: { kind: 'member', body: `${id} updated their profile`, userId, membership: 'join' } });
  const said = (id, t) => item(id, t, { senderId: '@me' });
  const cases = [
    // [events, readEventId, unreadCount, marker]
    [[item('e1', 1), item('e2', 2), change('e3', 3), change('e4', 4)], 'e2', 0, null],
    [[item('e1', 1), change('e2', 2), change('e3', 3)], 'gone', 2, 'e1'],
    [[change('e1', 1), change('e2', 2)], 'gone', 2, null],
    [[item('e1', 1), change('e2', 2), change('e3', 3), item('e4', 4)], 'e1', 1, 'e4'],
    // Someone else's profile change and the user's own messages still count.
    [[item('e1', 1), change('e2', 2, '@ann'), item('e3', 3)], 'e1', 2, 'e2'],
    [[item('e1', 1), said('e2', 2), item('e3', 3)], 'e1', 2, 'e2'],
    [[item('e1', 1), item('e2', 2)], 'e1', 1, 'e2'],
  ];
  for (const [events, read, unread, expected] of cases) {
    assert.equal(unreadMarkerFor(events, read, unread, '@me'), expected, `${events.map((e) => e.eventId)} read ${read}`);
  }
});

test('mergeOlderPage keeps the new page first, no repeats, the oldest 500', () => {
  const page = [item('a', 1), item('b', 2), item('d', 4)];
  const shown = [item('b', 2, { content: { kind: 'text', body: 'shown' } }), item('c', 3), item('d', 4, { isEdited: true })];
  const merged = mergeOlderPage(page, shown);
  // A repeated event takes its place from the new page and its content from what was shown.
  assert.deepEqual(merged.map((i) => i.eventId), ['a', 'b', 'd', 'c']);
  assert.equal(merged[1].content.body, 'shown');
  assert.equal(merged[2].isEdited, true);
  const big = mergeOlderPage(Array.from({ length: 50 }, (_, i) => item(`o${i}`, i)), Array.from({ length: 480 }, (_, i) => item(`n${i}`, 100 + i)));
  assert.equal(big.length, 500);
  assert.equal(big[0].eventId, 'o0');
  assert.equal(big[499].eventId, 'n449');
});

const room = (id, name, extra = {}) => ({ id, name, kind: 0, unreadCount: 0, lastMessageUnixMs: 0, ...extra });

test('room sections, sorting and space filter', () => {
  const rooms = [room('!1', 'Beta', { lastMessageUnixMs: 5 }), room('!2', 'alpha', { kind: 1, unreadCount: 2 }), room('!3', 'Gamma', { lastMessageUnixMs: 9 }), room('!4', 'Beta')];
  assert.deepEqual(sortRooms(rooms, 'recent').map((r) => r.id), ['!3', '!1', '!2', '!4']);
  assert.deepEqual(sortRooms(rooms, 'name').map((r) => r.id), ['!2', '!1', '!4', '!3']);
  const sections = roomSections(rooms, ['!2'], '', false);
  assert.deepEqual(sections.map((s) => [s.name, s.rooms.map((r) => r.id)]), [['Favourites', ['!2']], ['People', []], ['Rooms', ['!1', '!3', '!4']]]);
  assert.deepEqual(roomSections(rooms, [], 'ALP', false)[1].rooms.map((r) => r.id), ['!2']);
  assert.deepEqual(roomSections(rooms, [], '', true).flatMap((s) => s.rooms.map((r) => r.id)), ['!2']);
  const spaces = [{ id: '!s', children: ['!1', '!3'] }];
  assert.deepEqual(filterBySpace(rooms, spaces, '!s').map((r) => r.id), ['!1', '!3']);
  assert.deepEqual(filterBySpace(rooms, spaces, '!gone'), []);
  assert.equal(filterBySpace(rooms, spaces, null), rooms);
});

test('adjacentRoom wraps and respects the unread filter', () => {
  const sections = roomSections([room('!a', 'a'), room('!b', 'b', { unreadCount: 1 }), room('!c', 'c')], ['!c'], '', false);
  const order = sections.flatMap((s) => s.rooms.map((r) => r.id));
  assert.deepEqual(order, ['!c', '!a', '!b']);
  const cases = [
    ['!b', 1, false, '!c'], ['!c', -1, false, '!b'], ['!a', 1, false, '!b'], [null, 1, false, '!c'], [null, -1, false, '!b'],
    ['!a', 1, true, '!b'],
  ];
  for (const [open, dir, unread, expected] of cases) assert.equal(adjacentRoom(sections, open, dir, unread)?.id, expected);
  const none = roomSections([room('!a', 'a')], [], '', false);
  assert.equal(adjacentRoom(none, '!a', 1, true), null);
});

test('switcherResults', () => {
  const rooms = Array.from({ length: 50 }, (_, i) => room(`!${i}`, `Room ${i}`));
  assert.equal(switcherResults(rooms, 'room').length, 40);
  assert.deepEqual(switcherResults(rooms, 'OOM 4').map((r) => r.id).slice(0, 2), ['!4', '!40']);
});
