import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

async function openSettings(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Make yourself at home' }).waitFor();
}

const nav = (page) => page.getByRole('navigation', { name: 'Settings categories' });

test('the sidebar opens the settings page on General; back to chat fetches the profile and snapshot again', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  assert.equal(await page.locator('.title-context').textContent(), 'Settings');
  assert.deepEqual(await nav(page).getByRole('button').allTextContents(), ['General', '← Back to chat', 'Quit Tovan Chat']);
  assert.equal(await nav(page).getByRole('button', { name: 'General' }).getAttribute('class'), 'selected');
  await page.getByText('Changes stay on this device unless marked as shared.').waitFor();
  await page.getByText('Your account is @me:example.org. Device: DEVICE1.').waitFor();
  // The settings view hides the sidebar and the conversation header.
  assert.equal(await page.getByRole('navigation', { name: 'Conversations' }).isVisible(), false);

  const before = { snapshot: (await fake.commands(page, 'snapshot')).length, profile: (await fake.commands(page, 'getProfile')).length };
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  await eventually(async () => {
    assert.equal((await fake.commands(page, 'snapshot')).length, before.snapshot + 1);
    assert.equal((await fake.commands(page, 'getProfile')).length, before.profile + 1);
  });

  // The connection line opens the same page; "Open conversations" and Escape leave it.
  await page.locator('.connection-status').click();
  await page.getByRole('heading', { name: 'Make yourself at home' }).waitFor();
  await page.getByRole('button', { name: 'Open conversations' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  await openSettings(page);
  await page.keyboard.press('Escape');
  await page.getByText('Make yourself at home.').waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('Disconnect signs out with the snapshot epoch and the sign-in page offers the saved account', async () => {
  const page = await s.open({ ...basicWorld(), epoch: 5 });
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('textbox', { name: 'Message' }).pressSequentially('half a thought');
  await openSettings(page);
  await fake.hold(page, 'disconnect_account');
  const disconnect = page.getByRole('button', { name: 'Disconnect account' });
  await disconnect.click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'disconnect_account'), 1));
  assert.equal(await disconnect.isDisabled(), true);
  await fake.release(page, 'disconnect_account');

  const retry = page.getByRole('button', { name: 'Retry saved account' });
  await retry.waitFor();
  await page.getByText('Your saved account is kept on this device. Restore it to retain your session and encryption keys.').waitFor();
  assert.equal(await page.getByLabel('Password').count(), 0);
  assert.deepEqual(await fake.hostCalls(page, 'disconnect_account'), [{ epoch: 5 }]);
  // The draft typed before leaving the room was saved before the account closed.
  const saves = await fake.commands(page, 'saveDraft');
  assert.equal(saves.at(-1).payload.draft.text, 'half a thought');

  await retry.click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'bootstrap'), [{}, { resume: true }]);
  // The resumed account's page shows the chat, not the settings it was signed out from.
  await page.getByText('Make yourself at home.').waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a failing disconnect keeps the account open and shows the failure on the page', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  await fake.failNext(page, 'disconnect_account', 'The active account changed');
  await page.getByRole('button', { name: 'Disconnect account' }).click();
  await page.locator('.settings-status').filter({ hasText: 'The active account changed' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Disconnect account' }).isDisabled(), false);
  assert.equal(await page.getByRole('button', { name: 'Retry saved account' }).count(), 0);
  // The page is no longer busy: leaving works at once.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  await page.getByRole('button', { name: 'General' }).waitFor();
  await page.closeAll();
});

test('Quit asks the host to quit and shows it; a failed request is shown and can be tried again', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  await fake.failNext(page, 'request_quit', 'Quit is not available');
  await nav(page).getByRole('button', { name: 'Quit Tovan Chat' }).click();
  await page.locator('.quit-status').filter({ hasText: 'Quit is not available' }).waitFor();
  assert.equal(await nav(page).getByRole('button', { name: 'Quit Tovan Chat' }).isDisabled(), false);

  await fake.hold(page, 'request_quit');
  await nav(page).getByRole('button', { name: 'Quit Tovan Chat' }).click();
  const quitting = nav(page).getByRole('button', { name: 'Saving and quitting…' });
  await quitting.waitFor();
  assert.equal(await quitting.isDisabled(), true);
  assert.equal(await page.locator('.quit-status').textContent(), 'Saving and quitting…');
  assert.deepEqual(await fake.hostCalls(page, 'request_quit'), [{}, {}]);
  await fake.release(page, 'request_quit');
  // The host answers with "prepare-quit"; the page lets it go on.
  await eventually(async () => assert.deepEqual(await fake.hostCalls(page, 'finish_quit'), [{ nonce: 1, cancel: false }]));
  await page.closeAll();
});

test('while Disconnect runs, Quit and leaving wait for it', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  await fake.hold(page, 'disconnect_account');
  await page.getByRole('button', { name: 'Disconnect account' }).click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'disconnect_account'), 1));
  await nav(page).getByRole('button', { name: 'Quit Tovan Chat' }).click();
  await page.locator('.quit-status').filter({ hasText: 'Wait for the settings action to finish, then quit.' }).waitFor();
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.locator('.status-banner').filter({ hasText: 'Wait for the settings action to finish before leaving.' }).waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'request_quit'), []);
  await fake.release(page, 'disconnect_account');
  await page.getByRole('button', { name: 'Retry saved account' }).waitFor();
  await page.closeAll();
});
