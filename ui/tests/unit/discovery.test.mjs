// The discovery page's request and card helpers, under a fixed zone with daylight saving.
process.env.TZ = 'Europe/Berlin';
import { test } from 'node:test';
import assert from 'node:assert/strict';
const { untilDateToMillis, fromDateToMillis, datesOutOfOrder, buildCatalogQuery, cardSource, cardHeading, cardTime, cardKey, indexStatus } =
  await import('../../src/lib/discovery.js');

test('untilDateToMillis is the local midnight after the date', () => {
  const cases = [
    ['', null],
    [null, null],
    ['2026-01-31', Date.UTC(2026, 0, 31, 23)], // month end
    ['2026-12-31', Date.UTC(2026, 11, 31, 23)], // year end
    ['2024-02-28', Date.UTC(2024, 1, 28, 23)], // into 29 February
    ['2024-02-29', Date.UTC(2024, 1, 29, 23)], // from 29 February to 1 March
    ['2026-02-28', Date.UTC(2026, 1, 28, 23)], // no leap day
    ['2026-03-28', Date.UTC(2026, 2, 28, 23)], // the night clocks go forward: still winter time at midnight
    ['2026-03-29', Date.UTC(2026, 2, 29, 22)], // the 23-hour day ends in summer time
    ['2026-10-24', Date.UTC(2026, 9, 24, 22)],
    ['2026-10-25', Date.UTC(2026, 9, 25, 23)], // the 25-hour day ends in winter time
  ];
  for (const [date, expected] of cases) assert.equal(untilDateToMillis(date), expected, String(date));
  // A day's window is the whole local day, whatever its length.
  assert.equal(untilDateToMillis('2026-03-29') - fromDateToMillis('2026-03-29'), 23 * 3600000);
  assert.equal(untilDateToMillis('2026-10-25') - fromDateToMillis('2026-10-25'), 25 * 3600000);
});

test('dates out of order', () => {
  const cases = [
    ['2026-03-10', '2026-03-09', true],
    ['2026-03-10', '2026-03-10', false],
    ['2026-03-10', '', false],
    ['', '2026-03-09', false],
    ['2025-12-31', '2026-01-01', false],
  ];
  for (const [from, through, expected] of cases) assert.equal(datesOutOfOrder(from, through), expected, `${from}..${through}`);
});

test('buildCatalogQuery sends every member in every mode', () => {
  const form = { query: ' anemone ', sender: '', from: '2026-03-10', through: '2026-03-10', kind: 'images', conversation: '!a:x', order: 'oldest' };
  const room = { id: '!open:x', name: 'Open' };
  const base = { query: ' anemone ', senderId: null, from: Date.UTC(2026, 2, 9, 23), until: Date.UTC(2026, 2, 10, 23), kind: 'images', sort: 'oldest' };
  assert.deepEqual(buildCatalogQuery(form, 'search', room, 0), { ...base, roomId: '!a:x', offset: 0 });
  assert.deepEqual(buildCatalogQuery(form, 'library', room, 30), { ...base, roomId: '!open:x', offset: 30 });
  assert.deepEqual(buildCatalogQuery({ ...form, conversation: '', sender: '@b:x', from: '', through: '' }, 'bookmarks', null, 200), {
    ...base, roomId: null, senderId: '@b:x', from: null, until: null, offset: 200,
  });
});

test('card texts', () => {
  const rooms = [{ id: '!r:x', name: 'Listed name' }];
  const record = { roomId: '!r:x', eventId: '$e', senderId: '@s:x', timestampUnixMs: 5, body: 'hello' };
  const cases = [
    // result, mode, source line, heading, time
    [record, 'search', 'Listed name · @s:x', 'hello', 5],
    [{ kind: 'images', title: 'cat.png', message: record }, 'library', 'Listed name · @s:x', 'cat.png', 5],
    [{ roomId: '!r:x', eventId: '$e', roomName: 'Stored name', senderName: 'Sam', description: 'Keep', messageTimestamp: 7, savedAt: 9 }, 'bookmarks', 'Stored name · Sam', 'Keep', 7],
    [{ roomId: '!gone:x', eventId: '$e', savedAt: 9 }, 'bookmarks', '!gone:x · ', 'Bookmarked message', 9],
  ];
  for (const [result, mode, source, heading, time] of cases) {
    assert.equal(cardSource(result, rooms), source);
    assert.equal(cardHeading(result), heading);
    assert.equal(cardTime(result), time);
  }
  assert.equal(cardKey({ message: record }, 'library', 3), '$e:3');
  assert.equal(cardKey(record, 'search', 3), '$e:!r:x');
  assert.equal(indexStatus(false, true), 'Results include history indexed on this device. Some messages still require recovery keys.');
  assert.equal(indexStatus(true, false), 'Available room history indexed.');
});
