import { test } from 'node:test';
import assert from 'node:assert/strict';
import { galleryLayout, imageBox } from '../../src/lib/gallery.js';
import { avatarColour, safeColour, safeFrame } from '../../src/lib/colour.js';
import { unreadBadgeText, typingNamesShown, typingTail, viewTitle, localPart, avatarInitial } from '../../src/lib/format.js';
import { toggleFormatting, formattingShortcut, replyExcerpt, isJumbo, newTransactionId } from '../../src/lib/text.js';

test('galleryLayout', () => {
  const cases = [
    [2, { visible: 2, lead: false, cells: 2, columns: 2, rows: 1, rowHeight: 132, more: 0 }],
    [3, { visible: 3, lead: true, cells: 4, columns: 2, rows: 2, rowHeight: 132, more: 0 }],
    [5, { visible: 5, lead: true, cells: 6, columns: 3, rows: 2, rowHeight: 132, more: 0 }],
    [7, { visible: 7, lead: true, cells: 8, columns: 2, rows: 4, rowHeight: 80, more: 0 }],
    [12, { visible: 9, lead: false, cells: 9, columns: 3, rows: 3, rowHeight: 108, more: 3 }],
  ];
  for (const [n, expected] of cases) assert.deepEqual(galleryLayout(n), expected, String(n));
});

test('imageBox', () => {
  const cases = [
    [{ width: 1120, height: 420 }, { width: 560, ratio: 8 / 3 }],
    [{ width: 0, height: 100 }, { width: 360, ratio: 4 / 3 }],
    [{ width: 200, height: 100 }, { width: 200, ratio: 2 }],
    [{ width: 100001, height: 10 }, { width: 360, ratio: 4 / 3 }],
    [{ width: '100', height: 10 }, { width: 360, ratio: 4 / 3 }],
  ];
  for (const [content, expected] of cases) assert.deepEqual(imageBox(content), expected, JSON.stringify(content));
});

test('avatarColour hashes code points', () => {
  assert.equal(avatarColour(''), 'hsl(61 50% 32%)');
  assert.equal(avatarColour('a'), 'hsl(340 50% 32%)');
  assert.equal(avatarColour('😀'), avatarColour('😀'));
  assert.notEqual(avatarColour('😀'), avatarColour('\ud83d'));
});

test('colours and frames from other people are accepted only in their checked forms', () => {
  const colours = [
    ['#5865f2', '#5865f2'], ['#5865F2AA', '#5865F2AA'], ['#fff', ''], ['red', ''],
    ['#5865f2;background:url(x)', ''], ['#12345g', ''], [12, ''], [undefined, ''],
  ];
  for (const [input, expected] of colours) assert.equal(safeColour(input), expected, String(input));
  for (const [input, expected] of [['ring', 'ring'], ['double', 'double'], ['none', 'none'], ['Ring', 'none'], ['x', 'none'], [null, 'none']]) {
    assert.equal(safeFrame(input), expected, String(input));
  }
});

test('texts', () => {
  for (const [n, t] of [[100, '99+'], [99, '99'], [-3, '0'], [0, '0'], [7, '7']]) assert.equal(unreadBadgeText(n), t);
  const typing = [
    [['Ann'], ['Ann'], ' is typing…'], [['Ann', 'Bo'], ['Ann', 'Bo'], ' are typing…'],
    [['A', 'B', 'C', 'D'], ['A', 'B', 'C'], ' and others are typing…'],
  ];
  for (const [names, shown, tail] of typing) {
    assert.deepEqual(typingNamesShown(names), shown);
    assert.equal(typingTail(names), tail);
  }
  assert.equal(viewTitle('room-settings'), 'Room settings');
  assert.equal(viewTitle('outbox'), 'Outbox');
  assert.equal(localPart('@alice:example.org'), 'alice');
  assert.equal(avatarInitial('@bob'), 'B');
  assert.equal(avatarInitial('émile'), 'É');
});

test('toggleFormatting', () => {
  const cases = [
    [['say hello now', 4, 9, 'bold'], { text: 'say **hello** now', start: 6, end: 11 }],
    [['say **hello** now', 6, 11, 'bold'], { text: 'say hello now', start: 4, end: 9 }],
    [['say **hello** now', 4, 13, 'bold'], { text: 'say hello now', start: 4, end: 9 }],
    [['x', 0, 1, 'italic'], { text: '_x_', start: 1, end: 2 }],
    [['x', 0, 1, 'strike'], { text: '~~x~~', start: 2, end: 3 }],
    [['a `b` c', 3, 4, 'code'], { text: 'a b c', start: 2, end: 3 }],
    [['', 0, 0, 'bold'], { text: '****', start: 2, end: 2 }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(toggleFormatting(...args), expected, JSON.stringify(args));
});

test('formattingShortcut', () => {
  const key = (k, extra = {}) => ({ key: k, ctrlKey: true, metaKey: false, altKey: false, shiftKey: false, isComposing: false, ...extra });
  const cases = [
    [key('b'), 'bold'], [key('I'), 'italic'], [key('e'), 'code'], [key('X', { shiftKey: true }), 'strike'],
    [key('x'), null], [key('B', { shiftKey: true }), null], [key('b', { altKey: true }), null],
    [key('b', { isComposing: true }), null], [key('b', { ctrlKey: false }), null],
    [key('b', { ctrlKey: false, metaKey: true }), 'bold'],
  ];
  for (const [event, expected] of cases) assert.equal(formattingShortcut(event), expected, JSON.stringify(event));
});

test('replyExcerpt', () => {
  const item = (content) => ({ content });
  const cases = [
    [{ kind: 'encrypted', body: 'x' }, 'Encrypted message · keys unavailable'],
    [{ kind: 'redacted', body: 'Message deleted' }, 'Message deleted'],
    [{ kind: 'text', body: '> <@bob:x.org> earlier\n> more\n\nthe   actual\nanswer' }, 'the actual answer'],
    [{ kind: 'text', body: '' }, 'Message unavailable'],
    [{ kind: 'text', body: 'y'.repeat(200) }, 'y'.repeat(180)],
    [{ kind: 'media', mediaKind: 'Image', body: 'cat.png', caption: null }, 'Image · cat.png'],
    [{ kind: 'media', mediaKind: 'Image', body: 'cat.png', caption: 'A cat' }, 'Image · A cat'],
    [{ kind: 'media', mediaKind: 'Image', isSticker: true, body: '' }, 'Sticker'],
    [{ kind: 'media', body: '' }, 'Attachment'],
    [{ kind: 'poll', body: 'Lunch?' }, 'Poll · Lunch?'],
    [{ kind: 'poll', body: '' }, 'Poll'],
  ];
  for (const [content, expected] of cases) assert.equal(replyExcerpt(item(content)), expected, JSON.stringify(content));
});

test('isJumbo', () => {
  const cases = [
    ['🇫🇷', 0, true], ['👍👍', 0, false], ['👍🏽', 0, true], ['1️⃣', 0, true], ['a', 0, false],
    ['', 1, true], ['', 2, false], ['hi', 1, false], ['', 0, false], [' ❤️ ', 0, true],
  ];
  for (const [text, images, expected] of cases) assert.equal(isJumbo(text, images), expected, `${text}/${images}`);
});

test('newTransactionId is 32 lowercase hex digits', () => {
  const a = newTransactionId();
  assert.match(a, /^[0-9a-f]{32}$/);
  assert.notEqual(a, newTransactionId());
});

test('iconPath falls back to the three dots of "more"', async () => {
  const { iconPath, ICON_PATHS } = await import('../../src/lib/icons.js');
  assert.equal(Object.keys(ICON_PATHS).length, 24);
  assert.equal(iconPath('send'), 'm22 2-7 20-4-9-9-4ZM22 2 11 13');
  for (const name of ['nope', '', 'constructor', 'toString']) assert.equal(iconPath(name), 'M5 12h.01M12 12h.01M19 12h.01', name);
});
