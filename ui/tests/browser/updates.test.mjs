import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const STATUS = {
  phase: 'idle', currentVersion: '0.1.0', availableVersion: null, notes: '', error: null, lastChecked: null, downloaded: 0, total: null,
  automaticDownloads: true, agreementVersion: 1, agreement: 'Agreement one', currentAgreement: 'Agreement one', acceptedAgreement: 1,
  currentRelease: { version: '0.1.0', date: '2026-12-18', agreementVersion: 1, title: 'The first release', changes: ['Rooms', 'Updates'] },
  selfUpdating: true, updateHost: 'updates.tovanchat.test',
};

async function openUpdates(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Updates & what’s new' }).click();
  await page.getByRole('heading', { name: 'Updates & what’s new' }).waitFor();
}

const card = (page) => page.locator('.updates-card');
const phaseLine = (page) => card(page).getByRole('status');
const toggle = (page) => page.getByRole('checkbox', { name: 'Download updates automatically' });

test('before the first status the card shows loading, ready to check and the switch on and disabled', async () => {
  const page = await s.open({ ...basicWorld(), holdAtStart: { update_action: 1 } });
  await openUpdates(page);
  await page.getByText('Installed version: Loading…').waitFor();
  assert.equal(await phaseLine(page).textContent(), 'Ready to check');
  assert.equal(await toggle(page).isChecked(), true);
  assert.equal(await toggle(page).isDisabled(), true);
  await page.getByText('Current user agreement').click();
  await page.getByText('Open Updates again to load the agreement.').waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'update_action'), [{ action: 'status', enabled: null, accept: null }]);

  await fake.release(page, 'update_action');
  await page.getByText('Installed version: 0.1.0').waitFor();
  assert.equal(await toggle(page).isDisabled(), false);
  await page.getByRole('textbox', { name: 'Current user agreement' }).waitFor();
  await page.getByRole('heading', { name: 'What’s new in 0.1.0' }).waitFor();
  assert.deepEqual(await page.locator('.release-changes li').allTextContents(), ['Rooms', 'Updates']);
  await page.getByText(
    'Checks run after startup and every six hours. Downloads come from updates.tovanchat.test; restart when you’re ready to install. No Matrix messages or keys are sent.',
  ).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the phases, the notice, the notes as text, progress and the buttons follow update-status', async () => {
  const page = await s.open({ ...basicWorld(), updateStatus: STATUS });
  // The notice appears with the first available update and opens the card.
  assert.equal(await page.locator('.update-banner').count(), 0);
  await fake.emit(page, 'update-status', {
    ...STATUS, phase: 'available', availableVersion: '0.1.1', total: 45000000, agreementVersion: 2, agreement: 'Agreement two',
    notes: 'Line one\n<img src=x onerror="window.__hacked=1">',
  });
  const notice = page.locator('.update-banner');
  await notice.getByText('Tovan Chat 0.1.1 is available').waitFor();
  await notice.getByRole('button', { name: 'View update & what’s new' }).click();
  await page.getByRole('heading', { name: 'Updates & what’s new' }).waitFor();
  assert.equal(await phaseLine(page).textContent(), 'An update is available · 0.1.1');
  const notes = page.locator('.release-notes');
  assert.equal(await notes.textContent(), 'Line one\n<img src=x onerror="window.__hacked=1">');
  assert.equal(await notes.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__hacked), undefined);
  await page.getByRole('heading', { name: 'User agreement · version 2' }).waitFor();
  assert.equal(await page.getByRole('textbox', { name: 'Update user agreement' }).inputValue(), 'Agreement two');

  // Download sends the action; progress shows megabytes against the declared size.
  const ready = { ...STATUS, phase: 'ready', availableVersion: '0.1.1', total: 45000000, downloaded: 45000000, acceptedAgreement: 2, agreementVersion: 2 };
  await fake.hold(page, 'update_action');
  await fake.answerNext(page, 'update_action', ready);
  await page.getByRole('button', { name: 'Download update' }).click();
  await eventually(async () => assert.deepEqual((await fake.hostCalls(page, 'update_action')).at(-1), { action: 'download', enabled: null, accept: null }));
  assert.equal(await page.getByRole('button', { name: 'Check now' }).isDisabled(), true);
  await fake.emit(page, 'update-status', {
    ...STATUS, phase: 'downloading', availableVersion: '0.1.1', total: 45000000, downloaded: 12345678, agreementVersion: 2, agreement: 'Agreement two',
  });
  await page.getByText('12.3 MB / 45.0 MB').waitFor();
  assert.equal(await page.getByRole('progressbar', { name: 'Update download progress' }).getAttribute('max'), '45000000');
  await fake.release(page, 'update_action');

  // The answer, ready: the notice says so; no download button any more.
  await eventually(async () => assert.equal(await phaseLine(page).textContent(), 'Update ready to install · 0.1.1'));
  await notice.getByText('Tovan Chat 0.1.1 is ready to install').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Download update' }).count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'User agreement · version 2' }).count(), 0);
  await page.getByText('45.0 MB / 45.0 MB').waitFor();

  // A phase word the card does not know is shown as it comes; an error shows as an alert.
  await fake.emit(page, 'update-status', { ...STATUS, phase: 'verifying', error: 'Update signature does not match; installation blocked' });
  await eventually(async () => assert.equal(await phaseLine(page).textContent(), 'verifying'));
  assert.equal(await card(page).getByRole('alert').textContent(), 'Update signature does not match; installation blocked');
  assert.equal(await notice.count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('check and the switch send their actions; a refusal shows as an alert and keeps the status', async () => {
  const page = await s.open({ ...basicWorld(), updateStatus: STATUS });
  await openUpdates(page);
  await page.getByText('Installed version: 0.1.0').waitFor();
  await toggle(page).click();
  await eventually(async () => assert.equal(await toggle(page).isChecked(), false));
  assert.deepEqual((await fake.hostCalls(page, 'update_action')).at(-1), { action: 'automatic', enabled: false, accept: null });

  await fake.failNext(page, 'update_action', 'An update operation is already running');
  await page.getByRole('button', { name: 'Check now' }).click();
  await card(page).getByRole('alert').getByText('An update operation is already running').waitFor();
  assert.equal(await phaseLine(page).textContent(), 'Ready to check');
  await page.getByRole('button', { name: 'Check now' }).click();
  await eventually(async () => assert.equal(await phaseLine(page).textContent(), 'You’re up to date'));
  assert.equal(await card(page).getByRole('alert').count(), 0);
  await page.getByText(/^Last checked /).waitFor();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a copy that does not update itself shows the sentence instead of the switch and buttons', async () => {
  const page = await s.open({ ...basicWorld(), updateStatus: { ...STATUS, selfUpdating: false } });
  await openUpdates(page);
  await page.getByText('Installed version: 0.1.0').waitFor();
  await card(page).getByText('This copy does not update itself; update it the way it was installed').waitFor();
  assert.equal(await toggle(page).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Check now' }).count(), 0);
  assert.equal(await phaseLine(page).count(), 0);
  assert.equal(await card(page).getByText(/Downloads come from/).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('restart to install waits for the agreement tick, which a new offer clears, and sends it', async () => {
  const READY = {
    ...STATUS, phase: 'ready', availableVersion: '0.1.1', total: 5000, downloaded: 5000, agreementVersion: 2, agreement: 'Agreement two', acceptedAgreement: 1,
  };
  const page = await s.open({ ...basicWorld(), updateStatus: READY });
  await openUpdates(page);
  const install = page.getByRole('button', { name: 'Restart to install' });
  const tick = page.getByRole('checkbox', { name: 'I have read and accept this user agreement' });
  await page.getByRole('heading', { name: 'User agreement · version 2' }).waitFor();
  assert.equal(await install.isDisabled(), true);
  assert.equal(await tick.isChecked(), false);
  await tick.check();
  await eventually(async () => assert.equal(await install.isDisabled(), false));

  // A new offer starts unticked again.
  await fake.emit(page, 'update-status', { ...READY, availableVersion: '0.1.2' });
  await eventually(async () => assert.equal(await phaseLine(page).textContent(), 'Update ready to install · 0.1.2'));
  assert.equal(await tick.isChecked(), false);
  assert.equal(await install.isDisabled(), true);
  await fake.emit(page, 'update-status', { ...READY, availableVersion: '0.1.2', agreementVersion: 3 });
  await page.getByRole('heading', { name: 'User agreement · version 3' }).waitFor();
  await tick.check();
  await fake.emit(page, 'update-status', { ...READY, availableVersion: '0.1.2', agreementVersion: 4 });
  await page.getByRole('heading', { name: 'User agreement · version 4' }).waitFor();
  assert.equal(await tick.isChecked(), false);
  await tick.check();
  await install.click();
  await eventually(async () => assert.deepEqual((await fake.hostCalls(page, 'update_action')).at(-1), { action: 'install', enabled: null, accept: true }));
  assert.equal(await card(page).getByRole('alert').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('with the offered agreement already accepted there is no agreement card and install sends accept false', async () => {
  const READY = {
    ...STATUS, phase: 'ready', availableVersion: '0.1.1', total: 5000, downloaded: 5000, agreementVersion: 2, agreement: 'Agreement two', acceptedAgreement: 2,
  };
  const page = await s.open({ ...basicWorld(), updateStatus: READY });
  await openUpdates(page);
  const install = page.getByRole('button', { name: 'Restart to install' });
  await page.getByRole('heading', { name: 'What’s new in 0.1.1' }).waitFor();
  assert.equal(await page.getByRole('heading', { name: /^User agreement/ }).count(), 0);
  assert.equal(await page.getByRole('checkbox', { name: 'I have read and accept this user agreement' }).count(), 0);
  assert.equal(await install.isDisabled(), false);
  await install.click();
  await eventually(async () => assert.deepEqual((await fake.hostCalls(page, 'update_action')).at(-1), { action: 'install', enabled: null, accept: false }));
  // Once installing, the button is gone.
  await fake.emit(page, 'update-status', { ...READY, phase: 'installing' });
  await eventually(async () => assert.equal(await phaseLine(page).textContent(), 'Starting installer… · 0.1.1'));
  assert.equal(await install.count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
