import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

// The host layer against a scripted transport: each posted message waits until the test answers it.
const posted = [];
globalThis.window = {
  webkit: {
    messageHandlers: {
      tovan: {
        postMessage(message) {
          return new Promise((resolve, reject) => posted.push({ message, resolve, reject }));
        },
      },
    },
  },
};
const host = await import('../../src/host/index.js');

beforeEach(() => {
  posted.length = 0;
  host.setAccountEpoch(3);
});

const settle = () => new Promise((r) => setImmediate(r));

test('callCommand sends the epoch of the moment and drops a result that arrives after the epoch moved', async () => {
  const call = host.callCommand('rooms');
  assert.deepEqual(posted[0].message, { kind: 'invoke', command: 'command', args: { name: 'rooms', payload: {}, epoch: 3 } });
  host.setAccountEpoch(4);
  posted[0].resolve([{ id: '!old' }]);
  await assert.rejects(call, { message: 'The account changed; the old result was discarded' });

  const current = host.callCommand('rooms', { x: 1 });
  assert.equal(posted[1].message.args.epoch, 4);
  posted[1].resolve([{ id: '!new' }]);
  assert.deepEqual(await current, [{ id: '!new' }]);
});

test('host failures are handed on unchanged whatever the epoch', async () => {
  const call = host.callCommand('rooms');
  host.setAccountEpoch(9);
  posted[0].reject('The active account changed; retry from the current view');
  await assert.rejects(call, { message: 'The active account changed; retry from the current view' });
});

test('a bound caller keeps the epoch it was made under', async () => {
  const caller = host.boundCommandCaller();
  host.setAccountEpoch(4);
  const call = caller('downloadMedia', { mxcUri: 'mxc://x/y' });
  assert.equal(posted[0].message.args.epoch, 3);
  posted[0].resolve('/cache/media/y');
  await assert.rejects(call, { message: 'The account changed; the old result was discarded' });
});

test('imageActions refuse before sending and drop late results after an account change', async () => {
  const actions = host.imageActions();
  host.setAccountEpoch(4);
  await assert.rejects(actions.copy('/cache/a.png', null), { message: 'The active account changed' });
  assert.equal(posted.length, 0);

  host.setAccountEpoch(3);
  const late = host.imageActions();
  const copy = late.copy('/cache/a.png', null);
  assert.deepEqual(posted[0].message.args, { path: '/cache/a.png', attachmentId: null, epoch: 3 });
  host.setAccountEpoch(5);
  posted[0].resolve(null);
  await assert.rejects(copy, { message: 'The active account changed' });
});

test('chooseAttachments keeps attachments of an old account out of the new view', async () => {
  const pick = host.chooseAttachments();
  assert.deepEqual(posted[0].message.args, { epoch: 3 });
  host.setAccountEpoch(4);
  posted[0].resolve([{ id: 'a' }]);
  await assert.rejects(pick, { message: 'The account changed; staged attachments stayed in the original account' });
});

test('configuration reads send a null value; approved media becomes an asset URL', async () => {
  const read = host.accessConfiguration('sidebar-x.json');
  assert.deepEqual(posted[0].message.args, { name: 'sidebar-x.json', value: null });
  posted[0].resolve(null);
  assert.equal(await read, null);
  const url = host.approveMediaUrl('/cache/media/a b.png');
  posted[1].resolve('/home/u/.local/share/korvane/cache/media/a b.png');
  assert.equal(await url, 'asset://localhost/%2Fhome%2Fu%2F.local%2Fshare%2Fkorvane%2Fcache%2Fmedia%2Fa%20b.png');
  await settle();
});

test('errorText', () => {
  const cases = [[new Error('boom'), 'boom'], ['text', 'text'], [{ message: 'm' }, 'm'], [42, '42'], [null, 'null']];
  for (const [input, expected] of cases) assert.equal(host.errorText(input), expected);
});

test('events reach their listeners until the subscription ends', async () => {
  const seen = [];
  const end = await host.listen('matrix-events', (p) => seen.push(p));
  window.__tovanEvent('matrix-events', { epoch: 1 });
  window.__tovanEvent('other', { epoch: 2 });
  end();
  window.__tovanEvent('matrix-events', { epoch: 3 });
  assert.deepEqual(seen, [{ epoch: 1 }]);
});
