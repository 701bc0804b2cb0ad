import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, text, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';

function world() {
  const w = basicWorld();
  w.timelines[GENERAL].push(text('$own', GENERAL, 20, 'mine', { senderId: ME, senderDisplayName: 'Me Myself' }));
  return w;
}

async function openGeneral(page) {
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('#event-\\$own').waitFor();
}

const menuItems = (page) => page.getByRole('menu').getByRole('menuitem').allTextContents();

test('the context menu lists the actions, moves with the arrow keys and closes with Escape', async () => {
  const page = await s.open(world());
  await openGeneral(page);
  await page.locator('#event-\\$g4 .formatted-message').click({ button: 'right' });
  assert.deepEqual(await menuItems(page), ['Copy text', 'Copy message link', 'Reply', 'Add reaction', 'Bookmark', 'Forward reference', 'Pin message']);
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), 'Copy text');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Pin message');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Copy text');
  await page.keyboard.press('End');
  assert.equal(await focused(), 'Pin message');
  await page.keyboard.press('Home');
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('menu').count(), 0);
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Message'));

  await page.locator('#event-\\$own .formatted-message').click({ button: 'right' });
  assert.deepEqual(await menuItems(page), [
    'Copy text', 'Copy message link', 'Reply', 'Add reaction', 'Bookmark', 'Forward reference', 'Pin message', 'Edit message', 'Delete message',
  ]);
  await page.getByRole('menuitem', { name: 'Copy message link' }).click();
  assert.equal(await page.getByRole('menu').count(), 0);
  await eventually(async () =>
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://matrix.to/#/!general%3Aexample.org/%24own'),
  );
  await page.locator('#event-\\$own .formatted-message').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Pin message' }).click();
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'pinEvent'))[0]?.payload, { roomId: GENERAL, eventId: '$own' }));
  await page.closeAll();
});

test('delete, bookmark and forward dialogs send their commands', async () => {
  const page = await s.open(world());
  await openGeneral(page);
  await page.locator('#event-\\$own .formatted-message').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Delete message' }).click();
  const dialog = page.getByRole('dialog', { name: 'delete' });
  await dialog.getByRole('heading', { name: 'Delete message?' }).waitFor();
  await dialog.getByText('This removes the message for everyone.').waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  assert.deepEqual((await fake.commands(page, 'redactEvent'))[0].payload, { roomId: GENERAL, eventId: '$own' });
  await page.locator('#event-\\$own').waitFor({ state: 'detached' });

  await page.locator('#event-\\$g4 .formatted-message').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Bookmark' }).click();
  const bookmark = page.getByRole('dialog', { name: 'bookmark' });
  const description = bookmark.getByLabel('Description (optional)');
  await description.fill('thanks from Bo');
  assert.equal(await description.getAttribute('placeholder'), 'What would help you find this later?');
  await bookmark.getByRole('button', { name: 'OK' }).click();
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  assert.deepEqual((await fake.commands(page, 'bookmark'))[0].payload, {
    item: { roomId: GENERAL, eventId: '$g4', description: 'thanks from Bo', roomName: 'General', senderId: '@bo:example.org', senderName: 'Bo', messageTimestamp: Date.UTC(2026, 2, 10, 9, 9) },
  });

  await page.locator('#event-\\$g4 .formatted-message').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Forward reference' }).click();
  const forward = page.getByRole('dialog', { name: 'forward' });
  await forward.getByText('Share a reference to this message. Recipients still need access to its room.').waitFor();
  await forward.getByRole('button', { name: 'Random' }).click();
  await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0));
  const [enqueue] = await fake.commands(page, 'enqueue');
  assert.deepEqual(enqueue.payload, { roomId: '!random:example.org', text: 'https://matrix.to/#/!general%3Aexample.org/%24g4', attachments: [], replyId: null });
  assert.equal((await fake.commands(page, 'retryOutbox')).length, 1);
  // Closing from the shade and with the close button.
  await page.locator('#event-\\$g4 .formatted-message').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Forward reference' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.closeAll();
});

test('a refused bookmark shows its text in the status line and keeps the dialog open', async () => {
  const page = await s.open(world());
  await openGeneral(page);
  const refusal = 'Personal metadata room must be encrypted and contain only your account.';
  await fake.failNext(page, 'bookmark', refusal);
  await page.locator('#event-\\$g4 .formatted-message').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Bookmark' }).click();
  const bookmark = page.getByRole('dialog', { name: 'bookmark' });
  await bookmark.getByLabel('Description (optional)').fill('keep this');
  await bookmark.getByRole('button', { name: 'OK' }).click();
  await page.getByRole('status').filter({ hasText: refusal }).waitFor();
  assert.equal(await bookmark.count(), 1);
  assert.equal((await fake.commands(page, 'bookmark')).length, 1);
  await page.closeAll();
});

test('invitations open a dialog that joins or ignores', async () => {
  const page = await s.open({ ...world(), invitations: [{ id: '!book:example.org', name: 'Book club' }, { id: '!spam:example.org', name: 'Spam' }] });
  await page.getByTitle('Invitation to Spam').click();
  const dialog = page.getByRole('dialog', { name: 'invitation' });
  await dialog.getByText('You have been invited to Spam.').waitFor();
  await dialog.getByRole('button', { name: 'Ignore invitation' }).click();
  await page.getByTitle('Invitation to Spam').waitFor({ state: 'detached' });
  assert.deepEqual((await fake.commands(page, 'rejectInvitation'))[0].payload, { roomId: '!spam:example.org' });
  // A notification for an invitation opens its dialog.
  await fake.emit(page, 'notification-open', { roomId: '!book:example.org' });
  await dialog.getByText('You have been invited to Book club.').waitFor();
  await dialog.getByRole('button', { name: 'Join room' }).click();
  await page.locator('.conversation-header h1', { hasText: 'Book club' }).waitFor();
  assert.deepEqual((await fake.commands(page, 'joinRoom'))[0].payload, { roomId: '!book:example.org' });
  // A notification for a joined room opens it at the event.
  await fake.emit(page, 'notification-open', { roomId: GENERAL, eventId: '$g2' });
  await page.locator('.conversation-header h1', { hasText: 'General' }).waitFor();
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'timelinePage')).filter((c) => c.payload.eventId).at(-1)?.payload, { roomId: GENERAL, limit: 50, eventId: '$g2' }));
  await page.closeAll();
});

test('keyboard: quick switcher, shortcuts list, find a chat and moving between chats', async () => {
  const page = await s.open(world());
  await page.locator('.room-row', { hasText: 'General' }).waitFor();
  await page.keyboard.press('Control+k');
  const switcher = page.getByRole('dialog', { name: 'switcher' });
  const find = switcher.getByLabel('Quick switcher');
  await find.waitFor();
  assert.equal(await find.evaluate((el) => el === document.activeElement), true);
  const selected = () => switcher.locator('.list-button.selected').textContent();
  assert.match(await selected(), /General/);
  await find.press('ArrowDown');
  await find.press('ArrowDown');
  await find.press('ArrowDown');
  assert.match(await selected(), /Random/);
  await find.fill('zzz');
  await switcher.getByText('No matching conversations.').waitFor();
  await find.fill('bo');
  await find.press('Enter');
  await page.locator('.conversation-header h1', { hasText: 'Bo' }).waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);

  await page.keyboard.press('Control+/');
  const shortcuts = page.getByRole('dialog', { name: 'shortcuts' });
  assert.deepEqual(
    await shortcuts.locator('.shortcut-list > div').evaluateAll((rows) => rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent])),
    [
      ['Ctrl/⌘ B', 'Bold message text'],
      ['Ctrl/⌘ I', 'Italic message text'],
      ['Ctrl/⌘ Shift X', 'Strikethrough message text'],
      ['Ctrl/⌘ E', 'Inline code'],
      ['Ctrl/⌘ K', 'Quick switcher'],
      ['Ctrl/⌘ L', 'Find a chat'],
      ['Ctrl/⌘ F', 'Search messages'],
      ['Ctrl/⌘ Shift B', 'Bookmarks'],
      ['Alt ↑ / ↓', 'Previous / next chat'],
      ['Alt Shift ↑ / ↓', 'Previous / next unread chat'],
      ['Ctrl/⌘ End', 'Return to recent messages'],
      ['Ctrl/⌘ /', 'Keyboard shortcuts'],
      ['Escape', 'Close a view or cancel reply'],
      ['Enter / Shift Enter', 'Send / add a line break'],
    ],
  );
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('dialog').count(), 0);

  // Alt+Down moves through Favourites, People and Rooms in order (Bo, General, Random), wrapping at the end.
  await page.keyboard.press('Alt+ArrowDown');
  await page.locator('.conversation-header h1', { hasText: 'General' }).waitFor();
  await page.keyboard.press('Alt+ArrowDown');
  await page.locator('.conversation-header h1', { hasText: 'Random' }).waitFor();
  await page.keyboard.press('Alt+ArrowDown');
  await page.locator('.conversation-header h1', { hasText: 'Bo' }).waitFor();
  // Alt+Shift+Up goes to the previous unread chat.
  await page.keyboard.press('Alt+Shift+ArrowUp');
  await page.locator('.conversation-header h1', { hasText: 'Random' }).waitFor();

  await page.keyboard.press('Control+l');
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Find a chat'));
  await page.closeAll();
});

test('each dialog carries the title its key gives, the key itself where none is given', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  const cases = [
    ['join', () => page.locator('.nav-action').click(), 'Join a room'],
    ['server', () => page.locator('.sidebar .server-button').click(), 'Your server'],
    ['shortcuts', () => page.keyboard.press('Control+/'), 'shortcuts'],
    ['switcher', () => page.keyboard.press('Control+k'), 'switcher'],
    ['gifs', async () => {
      await page.getByRole('button', { name: 'General' }).click();
      await page.getByRole('button', { name: 'GIF picker' }).click();
    }, 'gifs'],
  ];
  for (const [key, open, title] of cases) {
    await open();
    const shown = page.locator('dialog[open]');
    await shown.waitFor();
    assert.equal(await shown.getAttribute('aria-label'), key, key);
    assert.equal(await shown.locator('header h2').textContent(), title, key);
    await shown.getByRole('button', { name: 'Close' }).click();
    await eventually(async () => assert.equal(await page.locator('dialog[open]').count(), 0));
  }
  await page.closeAll();
});

test('"Your server" leads to the bookmarks and the settings', async () => {
  const page = await s.open(basicWorld());
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  const cases = [
    ['Bookmarks', () => page.locator('.conversation-header h1', { hasText: 'Bookmarks' }).waitFor()],
    ['Settings', () => page.getByRole('navigation', { name: 'Settings categories' }).waitFor()],
  ];
  for (const [label, shown] of cases) {
    await page.locator('.sidebar .server-button').click();
    const server = page.locator('dialog[open]');
    await server.locator('.server-links').getByRole('button', { name: label }).click();
    await eventually(async () => assert.equal(await page.locator('dialog[open]').count(), 0));
    await shown();
    if (label === 'Bookmarks') await page.getByRole('button', { name: 'Back to chat' }).click();
  }
  await page.closeAll();
});
