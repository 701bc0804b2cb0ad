import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseMatrixLink, messagePermalink, userPermalink, trimLinkCandidate, splitLinks } from '../../src/lib/links.js';

test('parseMatrixLink recognises permalinks and matrix: URIs', () => {
  const many = Array.from({ length: 11 }, (_, i) => `via=s${i}.org`).join('&');
  const cases = [
    ['https://matrix.to/#/%40alice%3Aexample.org', { userId: '@alice:example.org' }],
    ['https://matrix.to/#/@alice:example.org', { userId: '@alice:example.org' }],
    ['https://matrix.to/#/!room:example.org/%24ev1?via=example.org', { roomId: '!room:example.org', eventId: '$ev1', via: ['example.org'] }],
    ['https://matrix.to/#/#lobby:example.org', { roomId: '#lobby:example.org' }],
    [`https://matrix.to/#/!r:x.org?${many}`, { roomId: '!r:x.org', via: Array.from({ length: 10 }, (_, i) => `s${i}.org`) }],
    [`https://matrix.to/#/!r:x.org?via=${'a'.repeat(256)}&via=b@c&via=ok.org`, { roomId: '!r:x.org', via: ['ok.org'] }],
    ['matrix:u/alice:example.org', { userId: '@alice:example.org' }],
    ['matrix:u/alice:example.org/e/abc', { userId: '@alice:example.org' }],
    ['matrix:roomid/room:example.org/e/ev9?via=example.org', { roomId: '!room:example.org', eventId: '$ev9', via: ['example.org'] }],
    ['matrix:r/lobby:example.org', { roomId: '#lobby:example.org' }],
    ['matrix:u', null],
    ['matrix:x/alice:example.org', null],
    ['https://matrix.to:443/#/@alice:example.org', null],
    ['https://matrix.to:8443/#/@alice:example.org', null],
    ['https://bob:pw@matrix.to/#/@alice:example.org', null],
    ['https://example.org/#/@alice:example.org', null],
    ['http://matrix.to/#/@alice:example.org', null],
    ['https://matrix.to/#/alice:example.org', null],
    ['https://matrix.to/#/@alice', null],
    ['not a url', null],
  ];
  for (const [input, expected] of cases) assert.deepEqual(parseMatrixLink(input), expected, input);
});

test('permalinks encode their parts and parse back', () => {
  const link = messagePermalink('!a/b:x.org', '$e?1');
  assert.equal(link, 'https://matrix.to/#/!a%2Fb%3Ax.org/%24e%3F1');
  assert.equal(userPermalink('@u:x.org'), 'https://matrix.to/#/%40u%3Ax.org');
  assert.deepEqual(parseMatrixLink(messagePermalink('!r:x.org', '$ev')), { roomId: '!r:x.org', eventId: '$ev' });
});

test('trimLinkCandidate drops trailing punctuation and unbalanced parentheses', () => {
  const cases = [
    ['https://example.org/a).', 'https://example.org/a'],
    ['https://example.org/a)', 'https://example.org/a'],
    ['https://en.wikipedia.org/wiki/Foo_(bar)', 'https://en.wikipedia.org/wiki/Foo_(bar)'],
    ['https://en.wikipedia.org/wiki/Foo_(bar)),', 'https://en.wikipedia.org/wiki/Foo_(bar)'],
    ['https://example.org/?!', 'https://example.org/'],
    ['https://user:pw@example.org/', null],
    ['https://', null],
    ['http://x', 'http://x'],
  ];
  for (const [input, expected] of cases) assert.equal(trimLinkCandidate(input), expected, input);
});

test('splitLinks turns bare addresses into links and keeps the rest as text', () => {
  const cases = [
    ['see https://example.org/a). ok', [{ text: 'see ' }, { href: 'https://example.org/a', text: 'https://example.org/a' }, { text: '). ok' }]],
    ['(https://example.org/x)', [{ text: '(' }, { href: 'https://example.org/x', text: 'https://example.org/x' }, { text: ')' }]],
    ['HTTPS://Example.org and http://b.org', [{ href: 'HTTPS://Example.org', text: 'HTTPS://Example.org' }, { text: ' and ' }, { href: 'http://b.org', text: 'http://b.org' }]],
    ['bad https://u:p@x.org here', [{ text: 'bad https://u:p@x.org here' }]],
    ['plain', [{ text: 'plain' }]],
  ];
  for (const [input, expected] of cases) assert.deepEqual(splitLinks(input), expected, input);
});
