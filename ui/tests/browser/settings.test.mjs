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
  assert.deepEqual(await nav(page).getByRole('button').allTextContents(), [
    'General',
    'Profile',
    'Appearance',
    'Notifications & privacy',
    'Security & recovery',
    'Playback',
    'Updates & what’s new',
    '← Back to chat',
    'Quit Tovan Chat',
  ]);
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

  // The connection line opens the same page on Security & recovery; "Open conversations" and Escape leave it.
  await page.locator('.connection-status').click();
  await page.getByRole('heading', { name: 'Security & recovery', level: 1 }).waitFor();
  await page.getByText('Connection: Connected', { exact: true }).waitFor();
  await nav(page).getByRole('button', { name: 'General' }).click();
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

const section = (page, name) => nav(page).getByRole('button', { name, exact: true }).click();
const statusLine = (page) => page.locator('.settings-status');
// Writes of the settings files, as [name, value].
const configWrites = async (page) =>
  (await fake.hostCalls(page, 'configuration')).filter((c) => c.value !== null).map((c) => [c.name, c.value]);

test('the version line loads, fails and retries', async () => {
  const page = await s.open({ ...basicWorld(), version: '3.4.5' });
  await fake.hold(page, 'app.version');
  await openSettings(page);
  const line = nav(page).getByLabel('Application version');
  await line.filter({ hasText: 'Tovan Chat · Loading version…' }).waitFor();
  await fake.release(page, 'app.version');
  await line.filter({ hasText: 'Tovan Chat · 3.4.5' }).waitFor();
  assert.equal(await nav(page).getByRole('button', { name: 'Retry version' }).count(), 0);

  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await fake.failNext(page, 'app.version', 'No version');
  await openSettings(page);
  await line.filter({ hasText: 'Tovan Chat · Version unavailable' }).waitFor();
  await nav(page).getByRole('button', { name: 'Retry version' }).click();
  await line.filter({ hasText: 'Tovan Chat · 3.4.5' }).waitFor();
  assert.equal((await fake.hostCalls(page, 'app.version')).length, 3);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('without stored settings the page shows quiet hours off from 22:00 until 07:00, typing on and receipts off', async () => {
  const page = await s.open({ ...basicWorld(), startupEnabled: true, files: { 'window-launch.json': { showWhenStartedWithWindows: false } } });
  await openSettings(page);
  await eventually(async () => assert.equal(await page.getByLabel('Start Tovan Chat when I sign in').isChecked(), true));
  assert.equal(await page.getByLabel('Show the window when started automatically').isChecked(), false);
  assert.deepEqual(await fake.hostCalls(page, 'startup'), [{ enabled: null, show: null }]);
  await section(page, 'Notifications & privacy');
  await page.getByRole('heading', { name: 'Quiet hours' }).waitFor();
  assert.equal(await page.getByLabel('Enable quiet hours').isChecked(), false);
  assert.equal(await page.getByLabel('From').inputValue(), '22:00');
  assert.equal(await page.getByLabel('Until').inputValue(), '07:00');
  assert.equal(await page.getByLabel('Send typing indicators').isChecked(), true);
  assert.equal(await page.getByLabel('Share public read receipts').isChecked(), false);
  assert.equal(await statusLine(page).count(), 0);
  await page.closeAll();
});

test('during a start-up change both toggles and Disconnect are disabled, another action is ignored, then the answer shows', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  const startAt = page.getByLabel('Start Tovan Chat when I sign in');
  const showWindow = page.getByLabel('Show the window when started automatically');
  await eventually(async () => assert.equal((await fake.hostCalls(page, 'startup')).length, 1));
  await eventually(async () => assert.equal(await startAt.isDisabled(), false));
  await fake.hold(page, 'startup');
  // The host's answer is what the toggles show, whatever was clicked.
  await fake.answerNext(page, 'startup', { enabled: true, show: false });
  // A toggle shows the host's answer, not the click: it stays as it was until the answer comes.
  await startAt.click();
  await eventually(async () => assert.equal(await fake.waiting(page, 'startup'), 1));
  assert.equal(await startAt.isChecked(), false);
  assert.equal(await startAt.isDisabled(), true);
  assert.equal(await showWindow.isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Disconnect account' }).isDisabled(), true);

  // A second action while the first runs is dropped, not queued.
  await section(page, 'Playback');
  await page.getByLabel('Trusted hosts, one per line').fill('example.com');
  await page.getByRole('button', { name: 'Save playback preferences' }).click();
  await section(page, 'General');
  await fake.release(page, 'startup');
  await eventually(async () => assert.equal(await startAt.isDisabled(), false));
  assert.equal(await startAt.isChecked(), true);
  assert.equal(await showWindow.isChecked(), false);
  assert.deepEqual((await fake.hostCalls(page, 'startup')).slice(1), [{ enabled: true, show: null }]);
  assert.deepEqual(await configWrites(page), []);

  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a launch file holding an array refuses the window choice and stays; the toggle keeps its state', async () => {
  const page = await s.open({ ...basicWorld(), files: { 'window-launch.json': [false] } });
  await openSettings(page);
  const showWindow = page.getByLabel('Show the window when started automatically');
  await eventually(async () => assert.equal(await showWindow.isDisabled(), false));
  assert.equal(await showWindow.isChecked(), true);
  // The toggle sends only its own value; the refusal shows its text.
  await showWindow.click();
  await statusLine(page).filter({ hasText: 'Launch preferences are not an object; file kept' }).waitFor();
  assert.equal(await showWindow.isChecked(), true);
  assert.deepEqual((await fake.hostCalls(page, 'startup')).at(-1), { enabled: null, show: false });
  assert.deepEqual((await fake.state(page)).files['window-launch.json'], [false]);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('unsaved quiet hours hold back leaving and quitting until saved; an emptied time cannot be sent', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  await section(page, 'Notifications & privacy');
  await page.getByLabel('Enable quiet hours').check();
  await section(page, 'Playback');
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard these changes?').waitFor();
  await page.getByRole('button', { name: 'Keep editing' }).click();
  await nav(page).getByRole('button', { name: 'Quit Tovan Chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard them and quit?').waitFor();
  await page.getByRole('button', { name: 'Keep editing' }).click();
  assert.deepEqual(await fake.hostCalls(page, 'request_quit'), []);

  await section(page, 'Notifications & privacy');
  assert.equal(await page.getByLabel('Enable quiet hours').isChecked(), true);
  const save = page.getByRole('button', { name: 'Save personal settings' });
  await page.getByLabel('From').fill('');
  await page.getByText('Enter both times').waitFor();
  assert.equal(await save.isDisabled(), true);
  await page.getByLabel('From').fill('21:30');
  await page.getByLabel('Send typing indicators').uncheck();
  assert.equal(await page.getByText('Enter both times').count(), 0);
  await save.click();
  await statusLine(page).filter({ hasText: 'Personal settings saved' }).waitFor();
  assert.deepEqual((await fake.commands(page, 'personalSettings')).map((c) => c.payload), [
    { settings: { quietEnabled: true, quietStartMinutes: 1290, quietEndMinutes: 420, sendTyping: false, publicReceipts: false } },
  ]);
  // Saved: leaving goes at once.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.equal(await page.getByText('You have unsaved settings.', { exact: false }).count(), 0);

  // The stored settings come back with the page; a refused save keeps it dirty.
  await openSettings(page);
  await section(page, 'Notifications & privacy');
  assert.equal(await page.getByLabel('From').inputValue(), '21:30');
  await page.getByLabel('Share public read receipts').check();
  await fake.failNext(page, 'personalSettings', 'Invalid quiet hours');
  await page.getByRole('button', { name: 'Save personal settings' }).click();
  await statusLine(page).filter({ hasText: 'Invalid quiet hours' }).waitFor();
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard these changes?').waitFor();
  await page.getByRole('button', { name: 'Discard changes' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('trusted hosts are saved trimmed, lower-cased and once each, beside the other preferences; anything else is refused', async () => {
  const page = await s.open({ ...basicWorld(), files: { 'preferences.json': { keep: { nested: [1] }, embeddedPlaybackHosts: ['old.example'] } } });
  await openSettings(page);
  await section(page, 'Playback');
  const hosts = page.getByLabel('Trusted hosts, one per line');
  await eventually(async () => assert.equal(await hosts.inputValue(), 'old.example'));
  await hosts.fill('  Example.COM  \n\nexample.com\nvideo-1.example.org');
  await page.getByRole('button', { name: 'Save playback preferences' }).click();
  await statusLine(page).filter({ hasText: 'Playback preferences saved' }).waitFor();
  const saved = { keep: { nested: [1] }, embeddedPlaybackHosts: ['example.com', 'video-1.example.org'] };
  assert.deepEqual((await fake.state(page)).files['preferences.json'], saved);
  // Saved as typed: the page is clean.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();

  await openSettings(page);
  await section(page, 'Playback');
  await eventually(async () => assert.equal(await hosts.inputValue(), 'example.com\nvideo-1.example.org'));
  const writes = (await configWrites(page)).length;
  for (const typed of ['.a', 'a..b', 'a/b', 'good.example\nhttps://x.example', 'bad host.example']) {
    await hosts.fill(typed);
    await page.getByRole('button', { name: 'Save playback preferences' }).click();
    await statusLine(page).filter({ hasText: 'Use exact hostnames' }).waitFor();
    assert.equal((await configWrites(page)).length, writes, typed);
    await statusLine(page).evaluate((node) => node.remove());
  }
  assert.deepEqual((await fake.state(page)).files['preferences.json'], saved);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a preferences file that is not JSON is reported and kept; the rest of the page loads and the guard works', async () => {
  const page = await s.open({ ...basicWorld(), startupEnabled: true, invalidFiles: ['preferences.json'] });
  await openSettings(page);
  await statusLine(page).filter({ hasText: 'Saved configuration is invalid; preserved /config/preferences.json: syntax error' }).waitFor();
  await eventually(async () => assert.equal(await page.getByLabel('Start Tovan Chat when I sign in').isChecked(), true));

  await section(page, 'Playback');
  await page.getByLabel('Trusted hosts, one per line').fill('example.com');
  await page.getByRole('button', { name: 'Save playback preferences' }).click();
  await statusLine(page).filter({ hasText: 'Saved configuration is invalid; preserved' }).waitFor();
  assert.deepEqual(await configWrites(page), []);
  assert.equal((await fake.state(page)).files['preferences.json'], undefined);
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard these changes?').waitFor();
  await page.getByRole('button', { name: 'Discard changes' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('typing indicators switched off stay off at once, before the next snapshot arrives', async () => {
  const page = await s.open(basicWorld());
  await openSettings(page);
  await section(page, 'Notifications & privacy');
  await page.getByLabel('Send typing indicators').uncheck();
  await page.getByRole('button', { name: 'Save personal settings' }).click();
  await statusLine(page).filter({ hasText: 'Personal settings saved' }).waitFor();
  // The snapshot asked for on the way back is held: only what the save itself kept can count.
  await fake.hold(page, 'snapshot');
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'General' }).click();
  const field = page.getByRole('textbox', { name: 'Message' });
  await field.click();
  await field.pressSequentially('quiet please');
  await page.waitForTimeout(300);
  assert.deepEqual(await fake.commands(page, 'typing'), []);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
