import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const TEST_SUBMITTED =
  'Test submitted. If the popup does not appear, check your desktop’s notification banners and Do not disturb.';
const POPUP_NOTE =
  'Popups follow your desktop notification preferences. Do not disturb and disabled banners can hide them even when the sound plays.';

async function openNotifications(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Make yourself at home' }).waitFor();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Notifications & privacy' }).click();
  await page.getByRole('heading', { name: 'Desktop popups' }).waitFor();
}

const popupsCard = (page) => page.locator('.settings-card', { has: page.getByRole('heading', { name: 'Desktop popups' }) });
const soundCard = (page) => page.locator('.settings-card', { has: page.getByRole('heading', { name: 'Notification sound' }) });

test('the sound list starts with Silent, shows names without .wav and sends the whole file name', async () => {
  const page = await s.open({
    ...basicWorld(),
    sounds: { files: ['Calm.wav', 'chime.WAV', 'Rise.wav'], selected: 'CALM.wav', error: 'No audio output: Connection refused' },
  });
  await openNotifications(page);
  const select = soundCard(page).getByRole('combobox', { name: 'Sound' });
  assert.deepEqual(await select.locator('option').allTextContents(), ['Silent', 'Calm', 'chime', 'Rise']);
  assert.deepEqual(await select.locator('option').evaluateAll((o) => o.map((x) => x.value)), ['', 'Calm.wav', 'chime.WAV', 'Rise.wav']);
  // The selection is matched without regard to case.
  assert.equal(await select.inputValue(), 'Calm.wav');
  await soundCard(page).getByRole('alert').getByText('No audio output: Connection refused').waitFor();

  await select.selectOption('chime.WAV');
  await eventually(async () => assert.equal(await select.inputValue(), 'chime.WAV'));
  await select.selectOption('');
  await eventually(async () => assert.equal(await select.inputValue(), ''));
  // A successful selection clears the error the card showed.
  assert.equal(await soundCard(page).getByRole('alert').count(), 0);
  for (const name of ['Preview', 'Open sounds folder', 'Refresh files']) await soundCard(page).getByRole('button', { name }).click();
  await eventually(async () =>
    assert.deepEqual(await fake.hostCalls(page, 'sound_settings'), [
      { action: 'list', file: null },
      { action: 'select', file: 'chime.WAV' },
      { action: 'select', file: null },
      { action: 'preview', file: null },
      { action: 'openFolder', file: null },
      { action: 'list', file: null },
    ]),
  );
  assert.deepEqual((await fake.state(page)).files['notification-sound.json'], { fileName: null });
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the popup card shows the blocked reason before the last error, and the settings button only with a panel', async () => {
  const cases = [
    {
      status: { blockedReason: 'Notifications are turned off for Tovan Chat in your desktop settings.', lastError: 'The desktop refused a popup notification: x' },
      shown: 'Notifications are turned off for Tovan Chat in your desktop settings.',
      panel: false,
    },
    { status: { blockedReason: null, lastError: 'The desktop refused a popup notification: x', settingsPanel: true }, shown: 'The desktop refused a popup notification: x', panel: true },
    { status: { setting: null, availabilityError: 'No notification service is running on this desktop' }, shown: null, panel: false },
  ];
  for (const c of cases) {
    const page = await s.open({ ...basicWorld(), notificationStatus: c.status });
    await openNotifications(page);
    const card = popupsCard(page);
    if (c.shown) {
      assert.equal(await card.getByRole('alert').textContent(), c.shown);
      assert.equal(await card.getByText(POPUP_NOTE).count(), 0);
    } else {
      await card.getByText(POPUP_NOTE).waitFor();
      assert.equal(await card.getByRole('alert').count(), 0);
    }
    assert.equal(await card.getByRole('button', { name: 'Notification settings' }).count(), c.panel ? 1 : 0);
    if (c.panel) {
      await card.getByRole('button', { name: 'Notification settings' }).click();
      await eventually(async () => assert.equal((await fake.hostCalls(page, 'open_notification_settings')).length, 1));
    }
    await page.closeAll();
  }
});

test('a test notification reports its outcome and refreshes the popup status', async () => {
  const page = await s.open(basicWorld());
  await openNotifications(page);
  const before = (await fake.hostCalls(page, 'notification_status')).length;
  await popupsCard(page).getByRole('button', { name: 'Send a test notification' }).click();
  await page.getByRole('status').getByText(TEST_SUBMITTED).waitFor();
  await eventually(async () => assert.equal((await fake.hostCalls(page, 'notification_status')).length, before + 1));
  await page.closeAll();

  const failing = await s.open({ ...basicWorld(), testNotificationError: 'The desktop refused a popup notification: The name is not activatable' });
  await openNotifications(failing);
  await popupsCard(failing).getByRole('button', { name: 'Send a test notification' }).click();
  await failing.getByRole('status').getByText('The desktop refused a popup notification: The name is not activatable').waitFor();
  // The refreshed status carries the failure as its last error.
  await popupsCard(failing).getByRole('alert').getByText('The desktop refused a popup notification: The name is not activatable').waitFor();
  assert.equal(await failing.getByText(TEST_SUBMITTED).count(), 0);
  await failing.closeAll();
});

test('Security & recovery sends a test notification and records that it arrived', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Security & recovery' }).click();
  await page.getByRole('heading', { name: 'Recovery readiness' }).waitFor();
  await page.getByRole('button', { name: 'Send a test notification' }).click();
  await page.getByRole('status').getByText(TEST_SUBMITTED).waitFor();
  assert.equal((await fake.hostCalls(page, 'test_notification')).length, 1);
  const received = page.getByRole('checkbox', { name: 'I received the test notification' });
  assert.equal(await received.isChecked(), false);
  await received.check();
  await eventually(async () =>
    assert.deepEqual((await fake.commands(page, 'readiness')).map((c) => c.payload), [{ notificationTestConfirmed: true }]),
  );
  assert.equal(await received.isChecked(), true);
  await page.closeAll();
});
