import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkCardUrls, hostOf } from '../../src/lib/links.js';
import { requestQueue } from '../../src/lib/queue.js';
import { withTrustedHost, withTrustedHosts, parseTrustedHosts, trustedHostsText, playerAddress, postMedia } from '../../src/lib/previews.js';

test('linkCardUrls keeps the first three distinct https links that are not permalinks', () => {
  const cases = [
    [['https://a.example/1', 'https://b.example/2', 'https://c.example/3', 'https://d.example/4', 'https://e.example/5'], ['https://a.example/1', 'https://b.example/2', 'https://c.example/3']],
    [['http://plain.example/', 'https://matrix.to/#/@ann:example.org', 'https://a.example/'], ['https://a.example/']],
    [['https://a.example/x', 'https://a.example/x', 'HTTPS://A.EXAMPLE/x', 'https://b.example/'], ['https://a.example/x', 'https://b.example/']],
    [['https://a.example', 'ftp://files.example/', 'mailto:ann@example.org', 'not a link', '/relative'], ['https://a.example/']],
    [['https://matrix.to/#/!room:example.org/$ev', 'https://sub.matrix.to/page'], ['https://sub.matrix.to/page']],
    [[], []],
  ];
  for (const [hrefs, expected] of cases) assert.deepEqual(linkCardUrls(hrefs), expected, hrefs.join(' '));
  assert.equal(hostOf('https://Player.Example:8443/v'), 'player.example');
  assert.equal(hostOf('javascript:alert(1)'), '');
});

// A run function whose calls wait until the test settles them.
function controlledRun() {
  const calls = [];
  const run = (key) =>
    new Promise((resolve, reject) => {
      calls.push({ key, resolve, reject });
    });
  return { calls, run };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test('requestQueue runs at most two at a time, first in first out, one request per key', async () => {
  const { calls, run } = controlledRun();
  const request = requestQueue({ places: 2, limit: 256, run });
  const results = ['a', 'b', 'c', 'd', 'a', 'e'].map((key) => request(key));
  assert.equal(results[0], results[4], 'a repeated key shares the request');
  await settle();
  assert.deepEqual(calls.map((c) => c.key), ['a', 'b']);
  calls[1].resolve('B');
  await settle();
  assert.deepEqual(calls.map((c) => c.key), ['a', 'b', 'c']);
  calls[0].reject(new Error('down'));
  calls[2].resolve('C');
  await settle();
  assert.deepEqual(calls.map((c) => c.key), ['a', 'b', 'c', 'd', 'e']);
  calls[3].resolve('D');
  calls[4].resolve('E');
  const outcomes = await Promise.allSettled(results);
  assert.deepEqual(outcomes.map((o) => o.value ?? o.reason.message), ['down', 'B', 'C', 'D', 'down', 'E']);
  // The failure was forgotten and is asked again; the successes are kept.
  request('b');
  const again = request('a');
  await settle();
  assert.deepEqual(calls.map((c) => c.key).slice(5), ['a']);
  calls[5].resolve('A');
  assert.equal(await again, 'A');
});

test('requestQueue drops the entry inserted first beyond its limit, and a hit does not refresh it', async () => {
  const keys = [];
  const request = requestQueue({ places: 2, limit: 3, run: async (key) => keys.push(key) });
  // The hit on a does not save it from d; c is still held when asked last, b is not.
  for (const key of ['a', 'b', 'c', 'a', 'd', 'a', 'c', 'b']) await request(key);
  assert.deepEqual(keys, ['a', 'b', 'c', 'd', 'a', 'b']);
  assert.equal(request.stats().cached, 3);
});

test('requestQueue counts a run that throws at once as a failure and goes on', async () => {
  const request = requestQueue({
    places: 1,
    limit: 8,
    run: (key) => {
      if (key === 'bad') throw new Error('refused');
      return Promise.resolve(key.toUpperCase());
    },
  });
  const [bad, good] = await Promise.allSettled([request('bad'), request('good')]);
  assert.equal(bad.reason.message, 'refused');
  assert.equal(good.value, 'GOOD');
});

test('withTrustedHost adds the host once and keeps every other key', () => {
  const cases = [
    [null, 'a.example', { embeddedPlaybackHosts: ['a.example'] }],
    [{}, 'a.example', { embeddedPlaybackHosts: ['a.example'] }],
    [{ theme: 'dark', volume: 3, embeddedPlaybackHosts: ['b.example'] }, 'a.example', { theme: 'dark', volume: 3, embeddedPlaybackHosts: ['b.example', 'a.example'] }],
    [{ embeddedPlaybackHosts: ['a.example', 'b.example', 'a.example'] }, 'a.example', { embeddedPlaybackHosts: ['a.example', 'b.example'] }],
    [{ embeddedPlaybackHosts: 'a.example', other: { deep: [1] } }, 'c.example', { embeddedPlaybackHosts: ['c.example'], other: { deep: [1] } }],
    [['not', 'an', 'object'], 'a.example', { embeddedPlaybackHosts: ['a.example'] }],
  ];
  for (const [before, host, after] of cases) assert.deepEqual(withTrustedHost(before, host), after, JSON.stringify(before));
});

test('a player address must be https with a host; media fields are read as text', () => {
  const cases = [
    [{ embed: 'https://www.youtube-nocookie.com/embed/abcdef' }, 'https://www.youtube-nocookie.com/embed/abcdef'],
    [{ embed: 'javascript:alert(1)' }, ''],
    [{ embed: 'http://player.example/v' }, ''],
    [{ embed: 'data:text/html,<script>1</script>' }, ''],
    [{ embed: null }, ''],
    [{ embed: { src: 'https://x.example/' } }, ''],
    [null, ''],
  ];
  for (const [preview, expected] of cases) assert.equal(playerAddress(preview), expected, JSON.stringify(preview));
  assert.deepEqual(postMedia({ media: [{ kind: 'video', image: 'https://i.example/t.jpg', url: 'https://v.example/v.mp4' }, null, { kind: 'image', image: 7 }] }), [
    { kind: 'video', image: 'https://i.example/t.jpg', url: 'https://v.example/v.mp4' },
    { kind: 'image', image: '', url: '' },
  ]);
  assert.deepEqual(postMedia({ media: 'none' }), []);
});

test('typed trusted hosts: trimmed, lower-cased, empty lines dropped, first of repeats kept; anything else fails', () => {
  const cases = [
    ['', []],
    ['  Example.COM  \n\nexample.com\r\nb-2.example.org\n', ['example.com', 'b-2.example.org']],
    ['b.example\na.example\nB.example', ['b.example', 'a.example']],
  ];
  for (const [typed, hosts] of cases) assert.deepEqual(parseTrustedHosts(typed), hosts, JSON.stringify(typed));
  for (const typed of ['.a', 'a..b', 'a/b', 'ok.example\nhttps://x.example', 'a b', 'host:443', 'bücher.example', 'a_b']) {
    assert.throws(() => parseTrustedHosts(typed), { message: 'Use exact hostnames' }, JSON.stringify(typed));
  }
});

test('the stored trusted hosts become one a line and are replaced beside every other key', () => {
  assert.equal(trustedHostsText(null), '');
  assert.equal(trustedHostsText([]), '');
  assert.equal(trustedHostsText({ embeddedPlaybackHosts: 'a.example' }), '');
  assert.equal(trustedHostsText({ embeddedPlaybackHosts: ['a.example', 7, 'b.example'] }), 'a.example\nb.example');
  assert.deepEqual(withTrustedHosts({ other: 1, embeddedPlaybackHosts: ['old'] }, ['new']), { other: 1, embeddedPlaybackHosts: ['new'] });
  assert.deepEqual(withTrustedHosts([1], []), { embeddedPlaybackHosts: [] });
});
