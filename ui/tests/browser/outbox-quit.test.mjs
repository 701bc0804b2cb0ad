import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const entry = (id, extra) => ({ id, roomId: GENERAL, text: '', attachments: [], replyId: null, revision: 1, parts: [], discardRequested: false, ...extra });

test('the outbox lists entries with their state and offers retry and discard', async () => {
  const outbox = {
    a1: entry('a1', { text: 'delivered', state: 'sent' }),
    b2: entry('b2', { text: 'stuck', state: 'failed', error: 'the server returned an error: [500 / M_UNKNOWN] down' }),
    c3: entry('c3', { state: 'pending', roomId: '!left:example.org' }),
  };
  const page = await s.open({ ...basicWorld(), features: { outbox } });
  await page.getByRole('button', { name: 'Delivery and outbox' }).click();
  await page.getByRole('heading', { name: 'Delivery and outbox' }).waitFor();
  assert.equal(await page.locator('.conversation-header h1').textContent(), 'Outbox');
  const cards = page.locator('.result-card');
  assert.equal(await cards.count(), 3);
  assert.deepEqual(await cards.locator('h3').allTextContents(), ['delivered', 'stuck', 'Attachment message']);
  assert.deepEqual(await cards.locator('.outbox-state').allTextContents(), ['sent', 'failed: the server returned an error: [500 / M_UNKNOWN] down', 'pending']);
  assert.deepEqual(await cards.locator('small').allTextContents(), ['General', 'General', '!left:example.org']);
  assert.equal(await cards.nth(0).getByRole('button', { name: 'Retry' }).isDisabled(), true);
  await cards.nth(1).getByRole('button', { name: 'Retry' }).click();
  await eventually(async () => assert.equal(await cards.nth(1).locator('.outbox-state').textContent(), 'sent'));
  assert.deepEqual((await fake.commands(page, 'retryOutbox')).map((c) => c.payload), [{ id: 'b2' }]);
  await cards.nth(2).getByRole('button', { name: 'Discard unfinished parts' }).click();
  await eventually(async () => assert.equal(await cards.count(), 2));
  assert.deepEqual((await fake.commands(page, 'discardOutbox')).map((c) => c.payload), [{ id: 'c3' }]);
  // Each entry into the view fetched a fresh snapshot.
  assert.equal((await fake.commands(page, 'snapshot')).length, 3);
  await page.getByRole('button', { name: 'Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  await page.closeAll();
});

test('an empty outbox says so', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'Delivery and outbox' }).click();
  await page.getByText('Nothing waiting to send.').waitFor();
  await page.closeAll();
});

test('quit saves the open draft before answering finish_quit', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  const field = page.getByRole('textbox', { name: 'Message' });
  await field.waitFor();
  await field.pressSequentially('unsent words');
  // The quit arrives before the 350 ms save timer fires.
  await page.evaluate(() => {
    window.__fake.state.pendingQuit = 41;
    window.__fake.emit('prepare-quit', { nonce: 41 });
  });
  await eventually(async () => assert.deepEqual((await fake.state(page)).pendingQuit, null));
  const calls = await page.evaluate(() => window.__fake.calls.map((c) => [c.command === 'command' ? c.args.name : c.command, c.args]));
  const finish = calls.findIndex(([name]) => name === 'finish_quit');
  const lastSave = calls.map(([name]) => name).lastIndexOf('saveDraft');
  assert.ok(lastSave >= 0 && lastSave < finish, 'saveDraft comes before finish_quit');
  assert.equal(calls[lastSave][1].payload.draft.text, 'unsent words');
  assert.deepEqual(calls[finish][1], { nonce: 41, cancel: false });
  await page.closeAll();
});

test('a failed draft save cancels the quit and shows why; a storage error is shown', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await fake.failNext(page, 'saveDraft', 'Account vault unavailable');
  await page.evaluate(() => {
    window.__fake.state.pendingQuit = 7;
    window.__fake.emit('prepare-quit', { nonce: 7 });
  });
  await page.getByRole('status').filter({ hasText: 'Account vault unavailable' }).waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'finish_quit'), [{ nonce: 7, cancel: true }]);
  await fake.emit(page, 'storage-error', 'Quit cancelled: account data could not be saved. disk full');
  await page.getByRole('status').filter({ hasText: 'Quit cancelled: account data could not be saved. disk full' }).waitFor();
  await fake.emit(page, 'notification-error', 'Notification service unavailable');
  await page.getByRole('status').filter({ hasText: 'Notification service unavailable' }).waitFor();
  await page.closeAll();
});

test('a quit after the account was signed out behind the page goes on: there is no account left to save the draft to', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('textbox', { name: 'Message' }).pressSequentially('left behind');
  await fake.failNext(page, 'saveDraft', 'Restore or sign in first');
  await page.evaluate(() => {
    window.__fake.state.pendingQuit = 9;
    window.__fake.emit('prepare-quit', { nonce: 9 });
  });
  await eventually(async () => assert.deepEqual(await fake.hostCalls(page, 'finish_quit'), [{ nonce: 9, cancel: false }]));
  await page.closeAll();
});
