import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { session, screenshotDir, fake, eventually } from './harness.mjs';
import { basicWorld, room, text } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const cells = Array.from({ length: 400 }, (_, i) => `<td>cell${i}</td>`).join('');
const CASES = [
  ['a table of 400 cells', `<table><tbody><tr>${cells}</tr></tbody></table>`, 'table'],
  ['200 nested quotes', `${'<blockquote>'.repeat(200)}deep${'</blockquote>'.repeat(200)}`, 'blockquote'],
  ['a long code line', `<pre><code>${'x'.repeat(3000)}</code></pre>`, 'pre'],
  ['an unbroken word', `<p>${'w'.repeat(2000)}</p>`, 'p'],
];

test('very wide messages are contained: the timeline never scrolls sideways and each message keeps to its column', async () => {
  const world = basicWorld();
  world.timelines[GENERAL] = CASES.map(([name, html], i) => text(`$w${i}`, GENERAL, i, name, { content: { safeHtml: html } }));
  const page = await s.open(world);
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.formatted-message table').waitFor();
  const timeline = await page.locator('.timeline').evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  assert.ok(timeline.scroll <= timeline.client, JSON.stringify(timeline));
  const column = await page.locator('.timeline').evaluate((el) => el.getBoundingClientRect().right);
  for (const [name, , element] of CASES) {
    const body = page.locator('.message', { has: page.locator(`.formatted-message ${element}`) }).filter({ hasNotText: 'never' }).first();
    const right = await body.locator('.formatted-message').evaluate((el) => el.getBoundingClientRect().right);
    assert.ok(right <= column + 0.5, `${name}: ${right} > ${column}`);
  }
  // A cell keeps its word whole, on one line.
  const cell = await page.locator('.formatted-message td').first().evaluate((el) => ({ height: el.getBoundingClientRect().height, line: parseFloat(getComputedStyle(el).lineHeight) }));
  assert.ok(cell.height < 2 * cell.line, JSON.stringify(cell));
  // Tables and code scroll inside the message, where the user can still reach their ends.
  for (const selector of ['.formatted-message table', '.formatted-message pre']) {
    const box = await page.locator(selector).evaluate((el) => ({ overflow: getComputedStyle(el).overflowX, scroll: el.scrollWidth, client: el.clientWidth }));
    assert.equal(box.overflow, 'auto', selector);
    assert.ok(box.scroll > box.client, `${selector} scrolls: ${JSON.stringify(box)}`);
  }
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, 'wide-message.png') });
  await page.closeAll();
});

test('a poll answer of 2,000 unbroken characters stays inside its dialog', async () => {
  const world = basicWorld();
  const long = 'a'.repeat(2000);
  world.timelines[GENERAL].push(
    text('$poll', GENERAL, 20, 'Lunch?', { content: { kind: 'poll', body: 'Lunch?', json: '{}', roomId: GENERAL, safeHtml: undefined } }),
  );
  world.polls = {
    $poll: {
      eventId: '$poll', senderId: '@ann:example.org', question: 'Lunch?', answers: [{ id: 'a0', text: long }, { id: 'a1', text: 'Salad' }],
      maxSelections: 1, undisclosed: false, counts: { a0: 1, a1: 0 }, myAnswers: [], voters: 1, ended: false, incomplete: false, next: null,
      missingKeys: false,
    },
  };
  const page = await s.open(world);
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Lunch? · View poll' }).click();
  await page.locator('.poll-view').waitFor();
  const fit = await page.locator('.poll-dialog').evaluate((dialog) => {
    const box = dialog.getBoundingClientRect();
    const option = dialog.querySelector('.poll-option-text').getBoundingClientRect();
    return { dialogRight: box.right, optionRight: option.right, scroll: dialog.scrollWidth, client: dialog.clientWidth, window: innerWidth };
  });
  assert.ok(fit.optionRight <= fit.dialogRight, JSON.stringify(fit));
  assert.ok(fit.scroll <= fit.client, JSON.stringify(fit));
  assert.ok(fit.dialogRight <= fit.window, JSON.stringify(fit));
  await page.closeAll();
});

// Wide letters, then very wide ones: no break opportunity anywhere.
const LONG = `${'\uFF37'.repeat(150)}${'\uFDFD'.repeat(30)}`;

test('a name with no break opportunity keeps to its box wherever a name is shown', async () => {
  const world = basicWorld();
  const longId = `@${LONG}:example.org`;
  world.rooms.push(room('!long:example.org', LONG));
  world.members = { [GENERAL]: [{ userId: longId, displayName: LONG, presence: 'online', avatarMxcUri: null, avatarPath: null }] };
  world.timelines[GENERAL] = [
    text('$l1', GENERAL, 0, 'A long name says hello', { senderId: longId, senderDisplayName: LONG }),
    text('$l2', GENERAL, 1, 'And a reply to it', { senderId: '@bo:example.org', senderDisplayName: 'Bo', replyToEventId: '$l1' }),
  ];
  const page = await s.open(world);
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.reply-sender').waitFor();
  await page.getByRole('button', { name: 'Members' }).click();
  await fake.emit(page, 'matrix-events', { epoch: 1, events: [{ kind: 'syncDelta', typingUpdates: [{ roomId: GENERAL, userIds: [longId] }] }] });
  await eventually(async () => assert.match(await page.locator('.typing-indicator').textContent(), /is typing…$/u));
  // [the name's element, the box it must keep to]
  const places = [
    ['.timeline .message .sender-name', '.timeline'],
    ['.timeline .message time', '.timeline'],
    ['.reply-sender', '.timeline'],
    ['.members .member-name', '.members'],
    ['.typing-indicator', '.composer-area'],
    ['.room-row .room-label >> nth=-1', '.sidebar'],
  ];
  const check = async () => {
    for (const [selector, boxSelector] of places) {
      const fit = await page.locator(selector).first().evaluate((el, boxSel) => {
        const box = el.closest(boxSel);
        const [r, b] = [el.getBoundingClientRect(), box.getBoundingClientRect()];
        return { left: r.left, right: r.right, boxLeft: b.left, boxRight: b.right, scroll: box.scrollWidth, client: box.clientWidth };
      }, boxSelector);
      assert.ok(fit.right <= fit.boxRight + 0.5 && fit.left >= fit.boxLeft - 0.5, `${selector}: ${JSON.stringify(fit)}`);
      assert.ok(fit.scroll <= fit.client, `${selector} scrolls sideways: ${JSON.stringify(fit)}`);
    }
  };
  await check();
  // The room of that name, open: its title and the profile card of the sender.
  await page.locator('.room-row .room-button').last().click();
  places.splice(0, places.length, ['.conversation-title h1', '.conversation-header']);
  await check();
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline .message .sender-name').first().click();
  await page.locator('dialog[open] .profile-card h3').waitFor();
  places.splice(0, places.length, ['dialog[open] .profile-card h3', '.profile-card']);
  await check();
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
