import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { session, screenshotDir } from './harness.mjs';
import { basicWorld, text } from './fixtures.mjs';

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
