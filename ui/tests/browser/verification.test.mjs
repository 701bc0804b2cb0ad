import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const EMOJI = [
  ['🐶', 'Dog'],
  ['👍', 'Thumbs Up'],
  ['💡', 'Light Bulb'],
  ['🔑', 'Key'],
  ['🎸', 'Guitar'],
  ['🌵', 'Cactus'],
  ['⏰', 'Clock'],
];
const SHOW_SAS = { state: 'showSas', emojis: EMOJI.map(([symbol, description]) => ({ symbol, description })), decimals: [1234, 5678, 910] };

const nav = (page) => page.getByRole('navigation', { name: 'Settings categories' });

async function openSecurity(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Make yourself at home' }).waitFor();
  await nav(page).getByRole('button', { name: 'Security & recovery' }).click();
  await page.getByRole('heading', { name: 'Verify this device' }).waitFor();
}

// When each call of the core command went out, in page milliseconds.
const times = (page, name) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => c.command === 'command' && c.args.name === n).map((c) => c.at), name);
const count = async (page, name) => (await fake.commands(page, name)).length;
const stateWord = (page) => page.getByLabel('Verification state');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('one poll at a time every two seconds; "They match" polls at once; "done" stops and refreshes the status', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  await page.getByText('Compare the emoji with another trusted Matrix device.').waitFor();
  await fake.hold(page, 'pollVerification');
  await page.getByRole('button', { name: 'Start verification' }).click();
  assert.equal(await count(page, 'requestVerification'), 1);
  await eventually(async () => assert.equal(await stateWord(page).textContent(), 'waiting'));
  const [started] = await times(page, 'requestVerification');

  // The first poll comes two seconds later; while it has not answered no other one goes out.
  await eventually(async () => assert.equal(await fake.waiting(page, 'pollVerification'), 1), { timeout: 4000 });
  const [first] = await times(page, 'pollVerification');
  assert.ok(first - started >= 1900, `first poll after ${first - started} ms`);
  await pause(4500);
  assert.equal(await count(page, 'pollVerification'), 1);
  await fake.answerNext(page, 'pollVerification', SHOW_SAS);
  await fake.release(page, 'pollVerification');

  // The emoji in the bridge's order, each with its name; the decimals are not shown.
  const cells = page.getByRole('list', { name: 'Verification emoji' }).getByRole('listitem');
  await eventually(async () => assert.equal(await cells.count(), 7));
  for (let i = 0; i < 7; ++i) {
    assert.equal(await cells.nth(i).locator('.verification-symbol').textContent(), EMOJI[i][0]);
    assert.equal(await cells.nth(i).locator('.verification-description').textContent(), EMOJI[i][1]);
  }
  assert.equal(await stateWord(page).textContent(), 'showSas');
  assert.equal(await page.getByText('1234').count(), 0);

  // "They match" confirms and polls at once, not two seconds later.
  await fake.answerNext(page, 'pollVerification', { state: 'confirming' });
  const polledBefore = await count(page, 'pollVerification');
  await page.getByRole('button', { name: 'They match' }).click();
  await eventually(async () => assert.equal(await stateWord(page).textContent(), 'confirming'));
  const [confirmed] = await times(page, 'confirmVerification');
  const afterConfirm = (await times(page, 'pollVerification')).slice(polledBefore);
  assert.ok(afterConfirm.length >= 1 && afterConfirm[0] - confirmed < 1000, `poll ${afterConfirm[0] - confirmed} ms after confirming`);
  assert.equal(await page.getByRole('button', { name: 'They match' }).count(), 0);

  // "done" ends the polling, and the page asks for this device's status again.
  const statusBefore = await count(page, 'verificationStatus');
  await fake.answerNext(page, 'pollVerification', { state: 'done', isVerified: true });
  await eventually(async () => assert.equal(await stateWord(page).textContent(), 'done'), { timeout: 5000 });
  await eventually(async () => assert.equal(await count(page, 'verificationStatus'), statusBefore + 1));
  const polledAtDone = await count(page, 'pollVerification');
  await pause(4500);
  assert.equal(await count(page, 'pollVerification'), polledAtDone);

  // Leaving after "done" cancels nothing.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  assert.equal(await count(page, 'cancelVerification'), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a failed poll stops with its text; "cancelled" stops too', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  await fake.failNext(page, 'pollVerification', 'The other device does not support emoji verification.');
  await page.getByRole('button', { name: 'Start verification' }).click();
  await page.getByRole('status').getByText('The other device does not support emoji verification.').waitFor({ timeout: 5000 });
  await pause(4500);
  assert.equal(await count(page, 'pollVerification'), 1);

  await fake.answerNext(page, 'pollVerification', { state: 'cancelled', error: 'The SAS did not match.' });
  await page.getByRole('button', { name: 'Start verification' }).click();
  await eventually(async () => assert.equal(await stateWord(page).textContent(), 'cancelled'), { timeout: 5000 });
  await pause(4500);
  assert.equal(await count(page, 'pollVerification'), 2);
  // A finished flow is not cancelled on leaving.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  assert.equal(await count(page, 'cancelVerification'), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('starting twice leaves one poll; "Cancel verification" stops it unless it fails; leaving during "showSas" cancels', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  const start = page.getByRole('button', { name: 'Start verification' });
  await start.click();
  await eventually(async () => assert.equal(await stateWord(page).textContent(), 'waiting'));
  await start.click();
  await eventually(async () => assert.equal(await count(page, 'requestVerification'), 2));
  await pause(5200);
  const polls = await times(page, 'pollVerification');
  assert.ok(polls.length >= 2 && polls.length <= 3, `${polls.length} polls`);
  for (let i = 1; i < polls.length; ++i) assert.ok(polls[i] - polls[i - 1] >= 1900, `polls ${polls[i] - polls[i - 1]} ms apart`);

  // A failed cancel keeps the flow and its polling.
  await fake.failNext(page, 'cancelVerification', 'Connection refused');
  await page.getByRole('button', { name: 'Cancel verification' }).click();
  await page.getByRole('status').getByText('Connection refused').waitFor();
  const polled = await count(page, 'pollVerification');
  await eventually(async () => assert.ok((await count(page, 'pollVerification')) > polled), { timeout: 4000 });
  assert.equal(await stateWord(page).count(), 1);
  // A cancel that goes through removes the flow and its polling.
  await page.getByRole('button', { name: 'Cancel verification' }).click();
  await eventually(async () => assert.equal(await stateWord(page).count(), 0));
  const polledAtCancel = await count(page, 'pollVerification');
  await pause(4500);
  assert.equal(await count(page, 'pollVerification'), polledAtCancel);

  // Leaving while the emoji are shown cancels the flow.
  await fake.answerNext(page, 'pollVerification', SHOW_SAS);
  await start.click();
  await page.getByRole('button', { name: 'They match' }).waitFor({ timeout: 5000 });
  const cancels = await count(page, 'cancelVerification');
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  await eventually(async () => assert.equal(await count(page, 'cancelVerification'), cancels + 1));
  const polledAtLeave = await count(page, 'pollVerification');
  await pause(2500);
  assert.equal(await count(page, 'pollVerification'), polledAtLeave);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('moving between the settings sections keeps a flow and its poll; only closing the page cancels it', async () => {
  const page = await s.open(basicWorld());
  await openSecurity(page);
  // The other device shows its emoji for as long as the test runs.
  for (let i = 0; i < 30; ++i) await fake.answerNext(page, 'pollVerification', SHOW_SAS);
  await page.getByRole('button', { name: 'Start verification' }).click();
  await page.getByRole('button', { name: 'They match' }).waitFor({ timeout: 5000 });
  const polledAtStart = await count(page, 'pollVerification');
  const elsewhere = ['General', 'Profile', 'Appearance', 'Notifications & privacy', 'Playback', 'Updates & what’s new'];
  for (const section of elsewhere) {
    await nav(page).getByRole('button', { name: section }).click();
    await page.locator('.settings-header h1', { hasText: section === 'General' ? 'Make yourself at home' : section }).waitFor();
    assert.equal(await count(page, 'cancelVerification'), 0, section);
    await nav(page).getByRole('button', { name: 'Security & recovery' }).click();
    // Back in the section, the emoji of the same flow are there to compare.
    await page.getByRole('button', { name: 'They match' }).waitFor();
    assert.equal(await page.getByRole('list', { name: 'Verification emoji' }).getByRole('listitem').count(), 7, section);
  }
  // The poll went on meanwhile, also while another section was shown.
  await nav(page).getByRole('button', { name: 'General' }).click();
  await eventually(async () => assert.ok((await count(page, 'pollVerification')) > polledAtStart), { timeout: 4500 });
  assert.equal(await count(page, 'cancelVerification'), 0);

  // Closing the page from another section cancels the unfinished flow once and stops polling.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  await eventually(async () => assert.equal(await count(page, 'cancelVerification'), 1));
  const polledAtClose = await count(page, 'pollVerification');
  await pause(2500);
  assert.equal(await count(page, 'pollVerification'), polledAtClose);
  assert.equal(await count(page, 'cancelVerification'), 1);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
