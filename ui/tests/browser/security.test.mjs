import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const CHECKS_FAILED = 'Some checks could not finish. Retry when your connection is available.';
const nav = (page) => page.getByRole('navigation', { name: 'Settings categories' });
const statusLine = (page) => page.locator('.settings-status');
const keyField = (page) => page.getByLabel('Recovery key', { exact: true });

async function openSettings(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Make yourself at home' }).waitFor();
}

async function openSecurity(page) {
  await openSettings(page);
  await nav(page).getByRole('button', { name: 'Security & recovery', exact: true }).click();
  await page.getByRole('heading', { name: 'Security & recovery', level: 1 }).waitFor();
}

const checkCounts = async (page) =>
  Object.fromEntries(
    await Promise.all(['accountHealth', 'verificationStatus', 'connection'].map(async (name) => [name, (await fake.commands(page, name)).length])),
  );

test('"saved drafts" counts only composers that hold something, as the vault keeps them', async () => {
  const page = await s.open(basicWorld());
  const composer = page.getByRole('textbox', { name: 'Message' });
  // Opened and left untouched; written and emptied again; written and left: only the last is a draft.
  for (const [name, typed] of [['General', null], ['Bo', ''], ['Random', 'kept for later']]) {
    await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name, exact: true }).click();
    await composer.waitFor();
    if (typed !== null) {
      await composer.fill('something');
      await composer.fill(typed);
    }
  }
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'General', exact: true }).click();
  await eventually(async () => assert.ok((await fake.commands(page, 'saveDraft')).length >= 3));
  await openSecurity(page);
  await page.getByText('0 indexed messages · 1 saved drafts · 0 rooms need encryption keys').waitFor();
  await page.closeAll();
});

test('one failing check leaves the other two shown with the checks-failed status; "Check account health" asks all three once', async () => {
  const page = await s.open({
    ...basicWorld(),
    features: { drafts: { '!a': { text: 'x' }, '!b': { text: 'y' } } },
    coverage: { indexed: 42, needsKeyRooms: ['!a', '!b', '!c'] },
  });
  await openSettings(page);
  // The page reads the connection at start-up too; the checks are counted from here.
  const start = await checkCounts(page);
  await fake.failNext(page, 'verificationStatus', 'Sign in before using the Matrix bridge.');
  await page.getByRole('button', { name: 'Check account health' }).click();
  await statusLine(page).filter({ hasText: CHECKS_FAILED }).waitFor();
  assert.equal(await nav(page).getByRole('button', { name: 'Security & recovery' }).getAttribute('class'), 'selected');
  await page.getByText('Connection: Connected', { exact: true }).waitFor();
  await page.getByText(`Last successful sync: ${new Date(1700000000000).toLocaleString('en-GB', { timeZone: 'UTC' })} · Consecutive failures: 0`).waitFor();
  await page.getByText('Server key backup: Not set up', { exact: true }).waitFor();
  await page.getByText('Recovery: Disabled', { exact: true }).waitFor();
  assert.equal(await page.getByText('Device:', { exact: false }).count(), 0);
  await page.getByText('42 indexed messages · 2 saved drafts · 3 rooms need encryption keys').waitFor();
  // The failed check's own text is not shown; each check went out once.
  assert.equal(await page.getByText('Sign in before using the Matrix bridge.').count(), 0);
  assert.deepEqual(await checkCounts(page), {
    accountHealth: start.accountHealth + 1,
    verificationStatus: start.verificationStatus + 1,
    connection: start.connection + 1,
  });
  assert.deepEqual(start, { accountHealth: 0, verificationStatus: 0, connection: 1 });
  assert.deepEqual((await fake.commands(page, 'accountHealth'))[0].payload, {});

  // A later refresh that fails elsewhere keeps the results it does not replace.
  await fake.failNext(page, 'accountHealth', 'Backup check timed out');
  await page.getByRole('button', { name: 'Refresh account health' }).click();
  await page.getByText('Device: Needs verification', { exact: true }).waitFor();
  await page.getByText('Server key backup: Not set up', { exact: true }).waitFor();
  await statusLine(page).filter({ hasText: CHECKS_FAILED }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the three backup lines and the device line follow the answers; entering the section refreshes', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  await page.getByText('Server key backup: Not set up', { exact: true }).waitFor();
  for (const [health, line, device] of [
    [{ backupEnabled: true, backupExists: true, recoveryState: 'Enabled' }, 'Active', true],
    [{ backupEnabled: false, backupExists: true, recoveryState: 'Incomplete' }, 'Exists; restore the recovery key', false],
    [{ backupEnabled: false, backupExists: false, recoveryState: 'Unknown' }, 'Not set up', true],
  ]) {
    await fake.answerNext(page, 'accountHealth', health);
    await fake.answerNext(page, 'verificationStatus', { deviceId: 'DEVICE1', hasMasterKey: false, hasSelfSigningKey: false, hasUserSigningKey: false, isVerified: device });
    await page.getByRole('button', { name: 'Refresh account health' }).click();
    await page.getByText(`Server key backup: ${line}`, { exact: true }).waitFor();
    await page.getByText(`Recovery: ${health.recoveryState}`, { exact: true }).waitFor();
    await page.getByText(`Device: ${device ? 'Verified' : 'Needs verification'}`, { exact: true }).waitFor();
  }
  assert.equal(await statusLine(page).count(), 0);
  const before = await checkCounts(page);
  await nav(page).getByRole('button', { name: 'General' }).click();
  await nav(page).getByRole('button', { name: 'Security & recovery' }).click();
  await eventually(async () =>
    assert.deepEqual(await checkCounts(page), {
      accountHealth: before.accountHealth + 1,
      verificationStatus: before.verificationStatus + 1,
      connection: before.connection + 1,
    }),
  );
  // Reconnect restarts the sync, then checks again.
  await page.getByRole('button', { name: 'Reconnect' }).click();
  await eventually(async () => assert.equal((await checkCounts(page)).connection, before.connection + 2));
  assert.equal((await fake.commands(page, 'reconnect')).length, 1);
  assert.equal(await statusLine(page).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('"Restore keys" is off while the field is empty; a refused key stays with its text, the right one clears the field', async () => {
  const key = 'EsTc 5rr1 Wq8k 2ZgP';
  const page = await s.open({ ...basicWorld(), health: { backupExists: true, recoveryState: 'Incomplete' }, recoveryKey: key });
  await openSecurity(page);
  await page.getByText('Server key backup: Exists; restore the recovery key', { exact: true }).waitFor();
  const restore = page.getByRole('button', { name: 'Restore keys' });
  assert.equal(await keyField(page).getAttribute('type'), 'password');
  assert.equal(await keyField(page).getAttribute('autocomplete'), 'off');
  assert.equal(await restore.isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Copy recovery key' }).count(), 0);

  await keyField(page).fill('EsTc 5rr1 Wq8k 2ZgX');
  await restore.click();
  await statusLine(page).filter({ hasText: "The recovery key does not open the account's secret storage" }).waitFor();
  assert.equal(await keyField(page).inputValue(), 'EsTc 5rr1 Wq8k 2ZgX');

  // Typed with white space around it: sent as typed, the bridge trims it.
  await keyField(page).fill(`  ${key}\t`);
  await restore.click();
  await statusLine(page).filter({ hasText: 'Recovery key restored' }).waitFor();
  assert.equal(await keyField(page).inputValue(), '');
  assert.equal(await restore.isDisabled(), true);
  assert.deepEqual(
    (await fake.commands(page, 'restoreRecoveryKey')).map((c) => c.payload),
    [{ recoveryKey: 'EsTc 5rr1 Wq8k 2ZgX' }, { recoveryKey: `  ${key}\t` }],
  );
  // The checks follow the restored keys.
  await page.getByText('Device: Verified', { exact: true }).waitFor();
  await page.getByText('Server key backup: Active', { exact: true }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a created key shows in groups of four with "Copy recovery key"; unstored it holds back leaving, and leaving clears it', async () => {
  const created = 'EsTnewRecoveryKeyForThisAccount9';
  const page = await s.open({ ...basicWorld(), newRecoveryKey: created });
  await openSecurity(page);
  await page.getByText('Set up recovery for this account').click();
  await page.getByText('This creates recovery only if the server has no existing backup. Store the resulting key safely.').waitFor();
  await page.getByRole('button', { name: 'Create recovery key' }).click();
  await statusLine(page).filter({ hasText: 'New recovery key created. Copy it somewhere safe before leaving this page.' }).waitFor();
  assert.deepEqual((await fake.commands(page, 'recoveryEnable')).map((c) => c.payload), [{ confirmed: true }]);
  assert.equal(await page.getByLabel('New recovery key').textContent(), 'EsTn ewRe cove ryKe yFor This Acco unt9');
  assert.equal(await keyField(page).inputValue(), created);
  await page.getByRole('button', { name: 'Copy recovery key' }).click();
  await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), created));
  await page.getByText('Server key backup: Active', { exact: true }).waitFor();

  // Unstored, the key would be lost with the page: leaving and quitting ask first.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard these changes?').waitFor();
  await page.getByRole('button', { name: 'Keep editing' }).click();
  await nav(page).getByRole('button', { name: 'Quit Tovan Chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard them and quit?').waitFor();
  await page.getByRole('button', { name: 'Keep editing' }).click();
  assert.equal(await page.getByLabel('New recovery key').textContent(), 'EsTn ewRe cove ryKe yFor This Acco unt9');

  // Marked as stored, the page lets go; the key is gone when it opens again.
  await page.getByLabel('I have stored my recovery key somewhere safe').check();
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'readiness')).map((c) => c.payload), [{ recoveryKeyStoredSafely: true }]));
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  await openSecurity(page);
  assert.equal(await keyField(page).inputValue(), '');
  assert.equal(await page.getByLabel('New recovery key').count(), 0);
  assert.equal(await page.getByLabel('I have stored my recovery key somewhere safe').isChecked(), true);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('discarding at the leave dialog drops a new key for good; a refused set-up shows its text and shows no key', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  await page.getByText('Set up recovery for this account').click();
  await page.getByRole('button', { name: 'Create recovery key' }).click();
  await page.getByLabel('New recovery key').waitFor();
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('button', { name: 'Discard changes' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  await openSecurity(page);
  assert.equal(await keyField(page).inputValue(), '');
  assert.equal(await page.getByLabel('New recovery key').count(), 0);

  // Recovery exists now: the bridge refuses, and nothing makes the page dirty.
  await page.getByText('Set up recovery for this account').click();
  await page.getByRole('button', { name: 'Create recovery key' }).click();
  await statusLine(page).filter({ hasText: 'Existing or unknown recovery state: restore your existing recovery key instead' }).waitFor();
  assert.equal(await page.getByLabel('New recovery key').count(), 0);
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('"Copy safe diagnostics" puts the indented answer on the clipboard', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  await page.getByRole('button', { name: 'Copy safe diagnostics' }).click();
  await statusLine(page)
    .filter({ hasText: 'Safe diagnostics copied. They contain version, platform and counts, without your account, rooms, content, credentials or raw errors.' })
    .waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, JSON.stringify({ applicationVersion: '0.1.0', architecture: 'x86_64', indexedMessages: 0, platform: 'linux' }, null, 2));
  await page.closeAll();
});
