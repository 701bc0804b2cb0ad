import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, text, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';

async function openGeneral(page) {
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline article').first().waitFor();
  return page.getByRole('textbox', { name: 'Message' });
}

test('typing announces at most every 3 seconds and stops 4 seconds after the last key; drafts save after 350 ms', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  await field.click();
  for (const ch of 'hello') await field.press(ch);
  // Keys that a loaded machine delivers more than 350 ms apart may save in between; the last save holds it all.
  await eventually(async () => assert.equal((await fake.commands(page, 'saveDraft')).at(-1)?.payload.draft.text, 'hello'));
  const typing = (await fake.commands(page, 'typing')).map((c) => c.payload);
  assert.deepEqual(typing, [{ roomId: GENERAL, typing: true }]);
  const saved = (await fake.commands(page, 'saveDraft')).at(-1).payload;
  assert.equal(saved.roomId, GENERAL);
  assert.equal(saved.draft.text, 'hello');
  assert.ok(saved.draft.revision > 0);
  await page.waitForTimeout(4200);
  assert.deepEqual((await fake.commands(page, 'typing')).map((c) => c.payload.typing), [true, false]);
  // After the stop the next key announces at once.
  await field.press('!');
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'typing')).map((c) => c.payload.typing), [true, false, true]));
  await page.closeAll();
});

test('no typing notices when the personal setting turns them off', async () => {
  const page = await s.open({ ...basicWorld(), features: { settings: { sendTyping: false } } });
  const field = await openGeneral(page);
  await field.pressSequentially('quiet');
  await page.waitForTimeout(400);
  assert.equal((await fake.commands(page, 'typing')).length, 0);
  await page.closeAll();
});

test('formatting keys and buttons wrap and unwrap the selection', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  await field.fill('say hello now');
  await field.evaluate((el) => el.setSelectionRange(4, 9));
  await field.press('Control+b');
  assert.equal(await field.inputValue(), 'say **hello** now');
  await eventually(async () => assert.deepEqual(await field.evaluate((el) => [el.selectionStart, el.selectionEnd]), [6, 11]));
  await field.press('Control+b');
  assert.equal(await field.inputValue(), 'say hello now');
  await field.evaluate((el) => el.setSelectionRange(4, 9));
  await field.press('Control+Shift+X');
  assert.equal(await field.inputValue(), 'say ~~hello~~ now');
  await page.getByRole('button', { name: 'Inline code' }).click();
  assert.equal(await field.inputValue(), 'say ~~`hello`~~ now');
  assert.equal(await page.getByRole('button', { name: 'Italic' }).getAttribute('title'), 'Italic (Ctrl/⌘+I)');
  await page.closeAll();
});

test('Enter sends through enqueue and retryOutbox, then empties the draft; Shift+Enter makes a line', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  await field.fill('first line');
  await field.press('Shift+Enter');
  await field.pressSequentially('second');
  assert.equal(await field.inputValue(), 'first line\nsecond');
  await field.press('Enter');
  await page.locator('.timeline .formatted-message', { hasText: 'second' }).waitFor();
  assert.equal(await field.inputValue(), '');
  const [enqueue] = await fake.commands(page, 'enqueue');
  assert.equal(enqueue.payload.roomId, GENERAL);
  assert.equal(enqueue.payload.text, 'first line\nsecond');
  assert.deepEqual(enqueue.payload.attachments, []);
  assert.equal(enqueue.payload.replyId, null);
  const entry = Object.values((await fake.state(page)).features.outbox)[0];
  assert.deepEqual((await fake.commands(page, 'retryOutbox')).map((c) => c.payload), [{ id: entry.id }]);
  const order = (await fake.calls(page)).filter((c) => ['command:saveDraft', 'command:enqueue', 'command:retryOutbox'].includes(c));
  assert.deepEqual(order.slice(-4), ['command:saveDraft', 'command:enqueue', 'command:saveDraft', 'command:retryOutbox']);
  assert.deepEqual((await fake.state(page)).features.drafts[GENERAL], { text: '', attachments: [], replyId: null, revision: 0 });
  // Blank text does not send.
  await field.fill('   ');
  await field.press('Enter');
  await page.waitForTimeout(100);
  assert.equal((await fake.commands(page, 'enqueue')).length, 1);
  await page.closeAll();
});

test('a failed delivery still empties the draft and points at the outbox, so Send cannot queue a copy', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  await page.evaluate(() => {
    window.__fake.deliveryError = 'the server returned an error: [500 / M_UNKNOWN] down';
  });
  await field.fill('important');
  await field.press('Enter');
  await page.getByRole('status').filter({ hasText: 'the server returned an error: [500 / M_UNKNOWN] down · The message waits in the Outbox.' }).waitFor();
  assert.equal(await field.inputValue(), '');
  await page.getByRole('button', { name: 'Send message' }).click();
  await page.waitForTimeout(100);
  assert.equal((await fake.commands(page, 'enqueue')).length, 1);
  await page.closeAll();
});

test('with the server away the hint stays after the refresh fails too, and the outbox opens from the local snapshot', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  const away = 'error sending request: Couldn\'t connect to server';
  await page.evaluate((text) => {
    window.__fake.deliveryError = text;
  }, away);
  // The refresh after the send meets the same dead server.
  await fake.failNext(page, 'timelinePage', away);
  await fake.failNext(page, 'rooms', away);
  await field.fill('written offline');
  await field.press('Enter');
  const hint = `${away} · The message waits in the Outbox.`;
  await page.getByRole('status').filter({ hasText: hint }).waitFor();
  await eventually(async () => assert.equal((await fake.commands(page, 'timelinePage')).length, 2));
  await page.waitForTimeout(200);
  assert.equal((await page.locator('.status-banner').textContent()).replace('×', '').trim(), hint);
  // Every request to the server fails now; the outbox lives in the local vault.
  for (const name of ['timelinePage', 'rooms', 'roomSummaries', 'readState']) await fake.failNext(page, name, away);
  await page.getByRole('button', { name: 'Delivery and outbox' }).click();
  await page.getByRole('heading', { name: 'Delivery and outbox' }).waitFor();
  const card = page.locator('.result-card').filter({ hasText: 'written offline' });
  await card.waitFor();
  assert.equal(await card.locator('.outbox-state').textContent(), `failed: ${away}`);
  await page.closeAll();
});

test('Send takes no press while the conversation is still being read, and takes it once it is', async () => {
  const page = await s.open(basicWorld());
  await fake.hold(page, 'timelinePage');
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByText('Loading conversation…').waitFor();
  const field = page.getByRole('textbox', { name: 'Message' });
  await field.fill('early words');
  // A press now would be dropped without a word, so the button says it takes none.
  const send = page.getByRole('button', { name: 'Send message' });
  assert.equal(await send.isDisabled(), true);
  assert.equal((await fake.commands(page, 'enqueue')).length, 0);
  await fake.release(page, 'timelinePage');
  await page.locator('.timeline article').first().waitFor();
  assert.equal(await send.isDisabled(), false);
  await send.click();
  await eventually(async () => assert.deepEqual((await fake.commands(page, 'enqueue')).map((c) => c.payload.text), ['early words']));
  await page.closeAll();
});

test('typing during a send keeps the new text', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  await field.fill('one');
  await fake.hold(page, 'enqueue');
  await field.press('Enter');
  await eventually(async () => assert.equal(await fake.waiting(page, 'enqueue'), 1));
  await field.pressSequentially(' two');
  await fake.release(page, 'enqueue');
  await eventually(async () => assert.equal((await fake.commands(page, 'retryOutbox')).length, 1));
  await page.waitForTimeout(100);
  assert.equal(await field.inputValue(), 'one two');
  await page.closeAll();
});

test('editing an own message sends editMessage with a transaction ID; Escape ends the edit', async () => {
  const world = basicWorld();
  world.timelines[GENERAL].push(text('$own', GENERAL, 20, 'my typo', { senderId: ME, senderDisplayName: 'Me Myself' }));
  const page = await s.open(world);
  await openGeneral(page);
  await page.locator('#event-\\$own').hover();
  await page.locator('#event-\\$own').getByRole('button', { name: 'Edit message' }).click();
  const edit = page.getByRole('textbox', { name: 'Edit message text or caption' });
  await edit.waitFor();
  assert.equal(await edit.inputValue(), 'my typo');
  await page.getByText('Editing message').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await page.locator('#event-\\$own').hover();
  await page.locator('#event-\\$own').getByRole('button', { name: 'Edit message' }).click();
  await edit.fill('my text');
  await edit.press('Enter');
  await eventually(async () => assert.equal((await fake.commands(page, 'editMessage')).length, 1));
  const [call] = await fake.commands(page, 'editMessage');
  assert.equal(call.payload.roomId, GENERAL);
  assert.equal(call.payload.eventId, '$own');
  assert.equal(call.payload.body, 'my text');
  assert.match(call.payload.transactionId, /^[0-9a-f]{32}$/);
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  // An empty edit goes to the core, whose refusal is shown.
  await page.locator('#event-\\$own').hover();
  await page.locator('#event-\\$own').getByRole('button', { name: 'Edit message' }).click();
  await edit.fill('');
  await edit.press('Enter');
  await page.getByRole('status').filter({ hasText: 'An edited message cannot be empty.' }).waitFor();
  assert.equal((await fake.commands(page, 'enqueue')).length, 0);
  await page.closeAll();
});

test('replying sets the reply target; Escape clears it', async () => {
  const page = await s.open(basicWorld());
  const field = await openGeneral(page);
  await page.locator('#event-\\$g4').hover();
  await page.locator('#event-\\$g4').getByRole('button', { name: 'Reply' }).click();
  await page.getByText('Replying to a message').waitFor();
  await field.fill('sure');
  await field.press('Escape');
  assert.equal(await page.getByText('Replying to a message').count(), 0);
  await page.locator('#event-\\$g4').hover();
  await page.locator('#event-\\$g4').getByRole('button', { name: 'Reply' }).click();
  await field.press('Enter');
  await eventually(async () => assert.equal((await fake.commands(page, 'enqueue'))[0]?.payload.replyId, '$g4'));
  await page.closeAll();
});

async function paste(page, files) {
  return page.evaluate((list) => {
    const transfer = new DataTransfer();
    for (const f of list) transfer.items.add(new File([new Uint8Array(f.size)], f.name, { type: 'image/png' }));
    const field = document.querySelector('textarea');
    field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
  }, files);
}

test('pasting files stages them within the limits', async () => {
  const page = await s.open(basicWorld());
  await openGeneral(page);
  await paste(page, Array.from({ length: 101 }, (_, i) => ({ name: `f${i}.png`, size: 1 })));
  await page.getByRole('status').filter({ hasText: 'Add at most 100 attachments at a time' }).waitFor();
  assert.equal((await fake.hostCalls(page, 'paste_attachment')).length, 0);
  await paste(page, [{ name: 'small.png', size: 3 }, { name: 'huge.png', size: 20971521 }]);
  await page.getByRole('status').filter({ hasText: 'Pasted files are limited to 20 MiB' }).waitFor();
  assert.equal((await fake.hostCalls(page, 'paste_attachment')).length, 1);
  assert.equal(await page.locator('.attachment-draft').count(), 0);
  await paste(page, [{ name: '', size: 3 }]);
  await page.locator('.attachment-draft').waitFor();
  const calls = await fake.hostCalls(page, 'paste_attachment');
  assert.deepEqual(calls.at(-1), { name: 'clipboard.png', base64: 'AAAA', epoch: 1 });
  await page.getByTitle('clipboard.png').waitFor();
  await page.locator('.attachment-draft img').waitFor();
  assert.equal((await fake.commands(page, 'attachmentPreview')).length, 1);
  // The draft with its attachment is saved; removing it empties the chip row.
  await eventually(async () => assert.equal((await fake.state(page)).features.drafts[GENERAL].attachments.length, 1));
  await page.getByRole('button', { name: 'Remove clipboard.png' }).click();
  assert.equal(await page.locator('.attachment-draft').count(), 0);
  await page.closeAll();
});

test('picked attachments join the draft; dropped files for another room land in that room', async () => {
  const attachment = { id: '0123456789abcdef0123456789abcdef', kind: 1, fileName: 'notes.txt', contentType: 'text/plain', sizeBytes: 5 };
  const page = await s.open({ ...basicWorld(), picked: [attachment] });
  await openGeneral(page);
  await page.getByRole('button', { name: 'Attach files' }).click();
  await page.getByTitle('notes.txt').waitFor();
  assert.deepEqual(await fake.hostCalls(page, 'pick_attachments'), [{ epoch: 1 }]);
  await fake.emit(page, 'attachments-staged', { roomId: '!random:example.org', attachments: [{ ...attachment, fileName: 'drop.txt' }], epoch: 1 });
  await page.getByRole('status').filter({ hasText: 'Attachments added to Random' }).waitFor();
  const draft = (await fake.state(page)).features.drafts['!random:example.org'];
  assert.deepEqual(draft.attachments.map((a) => a.fileName), ['drop.txt']);
  assert.equal(draft.revision, 1);
  // Staged files of another epoch are ignored.
  await fake.emit(page, 'attachments-staged', { roomId: GENERAL, attachments: [{ ...attachment, fileName: 'old.txt' }], epoch: 0 });
  await page.waitForTimeout(100);
  assert.equal(await page.getByTitle('old.txt').count(), 0);
  await page.closeAll();
});

test('a staged image whose preview fails offers a retry that asks again through its own epoch', async () => {
  const attachment = { id: '0123456789abcdef0123456789abcdef', kind: 0, fileName: 'photo.png', contentType: 'image/png', sizeBytes: 5 };
  const page = await s.open({ ...basicWorld(), picked: [attachment] });
  await openGeneral(page);
  await fake.failNext(page, 'attachmentPreview', 'Staged attachment is no longer available');
  await page.getByRole('button', { name: 'Attach files' }).click();
  const retry = page.getByRole('button', { name: 'Retry preview of photo.png' });
  await retry.waitFor();
  assert.equal(await retry.getAttribute('title'), 'Staged attachment is no longer available');
  assert.equal(await retry.innerText(), 'Preview unavailable Retry');
  await retry.click();
  await page.getByRole('button', { name: 'Open full image: photo.png' }).waitFor();
  assert.equal(await page.getByAltText('Preview of photo.png').count(), 1);
  assert.deepEqual((await fake.commands(page, 'attachmentPreview')).map((c) => [c.epoch, c.payload]), [
    [1, { id: attachment.id }],
    [1, { id: attachment.id }],
  ]);
  await page.closeAll();
});
