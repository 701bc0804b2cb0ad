import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

test('signing in applies the snapshot; a failed sign-in shows its text and empties the password', async () => {
  const page = await s.open({ signedIn: false, ...basicWorld() });
  await page.getByRole('heading', { name: 'A little closer.' }).waitFor();
  assert.equal(await page.getByLabel('Homeserver').inputValue(), 'https://matrix.org');
  await page.getByLabel('Homeserver').fill('https://example.org');
  await page.getByLabel('Matrix ID').fill('@me:example.org');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Invalid username or password' }).waitFor();
  assert.equal(await page.getByLabel('Password').inputValue(), '');
  // The failed sign-in asked bootstrap again before reporting.
  assert.deepEqual((await fake.calls(page)).filter((c) => c === 'bootstrap' || c === 'sign_in'), ['bootstrap', 'sign_in', 'bootstrap']);

  await page.getByLabel('Password').fill('secret');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  const signIn = await fake.hostCalls(page, 'sign_in');
  assert.deepEqual(signIn[1], { homeserver: 'https://example.org', userId: '@me:example.org', password: 'secret' });
  // Every account command carries the new snapshot's epoch.
  const rooms = await fake.commands(page, 'rooms');
  assert.equal(rooms.at(-1).epoch, 2);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a saved session offers only "Retry saved account", which restores with resume', async () => {
  const page = await s.open({ signedIn: false, hasSavedSession: true, paused: true, ...basicWorld() });
  const retry = page.getByRole('button', { name: 'Retry saved account' });
  await retry.waitFor();
  assert.equal(await page.getByLabel('Password').count(), 0);
  await page.getByText('Your saved account is kept on this device.').waitFor();
  await retry.click();
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'bootstrap'), [{}, { resume: true }]);
  await page.closeAll();
});

test('a restore error shows on the sign-in page', async () => {
  const text = 'Saved credentials are missing or the keyring is locked. Saved account files were preserved.';
  const page = await s.open({ signedIn: false, hasSavedSession: true, restoreError: text });
  await page.getByRole('alert').filter({ hasText: text }).waitFor();
  await page.closeAll();
});

test('the title bar drives the window; the status banner can be dismissed', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  assert.equal(await page.locator('.title-context').textContent(), 'Your conversations, together');
  await page.getByRole('button', { name: 'Minimize' }).click();
  await page.getByRole('button', { name: 'Maximize or restore' }).click();
  await page.getByRole('button', { name: 'Close to tray' }).click();
  await page.locator('.title-context').click();
  assert.deepEqual(await page.evaluate(() => window.__fake.windowActions), ['minimize', 'toggleMaximize', 'close', 'startDrag']);
  await fake.emit(page, 'storage-error', 'History could not be saved');
  await page.getByRole('status').filter({ hasText: 'History could not be saved' }).waitFor();
  await page.getByRole('button', { name: 'Dismiss status' }).click();
  assert.equal(await page.locator('.status-banner').count(), 0);
  await page.closeAll();
});

test('the view report follows the open room, the view and the reading end, under the current epoch', async () => {
  const page = await s.open({ ...basicWorld(), epoch: 4 });
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  const reports = async () => (await fake.commands(page, 'setView')).map((c) => [c.epoch, c.payload]);
  // The first report, made as the account opens, already carries the snapshot's epoch.
  await eventually(async () => assert.deepEqual(await reports(), [[4, { roomId: null, chat: true, atBottom: true }]]));
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline article').first().waitFor();
  await page.getByRole('button', { name: 'Delivery and outbox' }).click();
  await page.getByRole('heading', { name: 'Delivery and outbox' }).waitFor();
  await eventually(async () =>
    assert.deepEqual(await reports(), [
      [4, { roomId: null, chat: true, atBottom: true }],
      [4, { roomId: '!general:example.org', chat: true, atBottom: true }],
      [4, { roomId: '!general:example.org', chat: false, atBottom: true }],
    ]),
  );
  // The core took every report.
  assert.deepEqual((await fake.state(page)).view, { roomId: '!general:example.org', chat: false, atBottom: true });
  await page.closeAll();
});

test('a double click on the title bar maximizes or restores the window; on its buttons it does not', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  const actions = () => page.evaluate(() => window.__fake.windowActions.splice(0));
  const cases = [
    ['the context text', () => page.locator('.title-context').dblclick(), ['startDrag', 'toggleMaximize']],
    ['the product name', () => page.locator('.product-name').dblclick(), ['startDrag', 'toggleMaximize']],
    ['a triple click', () => page.locator('.title-context').click({ clickCount: 3 }), ['startDrag', 'toggleMaximize']],
    ['the Minimize button', () => page.getByRole('button', { name: 'Minimize' }).dblclick(), ['minimize', 'minimize']],
  ];
  for (const [name, act, expected] of cases) {
    await actions();
    await act();
    assert.deepEqual(await actions(), expected, name);
  }
  await page.closeAll();
});

test('the status banner is one 12 px line with its padding, and the window below it still ends at the window\'s edge', async () => {
  const texts = ['History could not be saved', `Refused: ${'a long reason that goes on '.repeat(20)}`];
  for (const [width, height] of [[1400, 840], [760, 600]]) {
    const page = await s.open(basicWorld(), { width, height });
    await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
    for (const text of texts) {
      await fake.emit(page, 'storage-error', text);
      const banner = page.locator('.status-banner');
      await banner.waitFor();
      const seen = await page.evaluate(() => {
        const bar = document.querySelector('.status-banner');
        const style = getComputedStyle(bar);
        const line = parseFloat(style.fontSize) * 1.45;
        return {
          height: bar.getBoundingClientRect().height <= line + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + 0.5,
          padding: style.padding,
          workspaceEnds: Math.abs(document.querySelector('.workspace').getBoundingClientRect().bottom - innerHeight) < 1,
          pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
        };
      });
      assert.deepEqual(seen, { height: true, padding: '9px 24px', workspaceEnds: true, pageScrolls: false }, `${width} x ${height}: ${text.slice(0, 20)}`);
    }
    await page.closeAll();
  }
});
