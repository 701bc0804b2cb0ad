import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, room, text } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
// A right-to-left override that the sender never closes.
const RLO = '\u202E';

function world() {
  const base = basicWorld();
  base.rooms = [room(GENERAL, `${RLO}General`, { lastMessageUnixMs: Date.UTC(2026, 2, 10, 9, 9), unreadCount: 2 }), ...base.rooms.slice(1)];
  base.timelines[GENERAL] = [
    text('$n1', GENERAL, 0, 'hello', { senderDisplayName: `${RLO}evil` }),
    text('$n2', GENERAL, 1, 'links', {
      content: {
        safeHtml:
          '<a href="https://evil.example/x">https://bank.example/</a> ' +
          `and https://example.org/${RLO}gpj.exe and https://example.org/plain`,
      },
    }),
    text('$n3', GENERAL, 2, `${RLO}gpj.exe`, {
      content: { kind: 'media', mediaKind: 'File', body: `${RLO}gpj.exe`, mxcUri: 'mxc://example.org/f', contentType: 'application/octet-stream', localPath: null, sourceJson: null, safeHtml: undefined },
    }),
  ];
  return base;
}

async function openGeneral() {
  const page = await s.open(world());
  await page.locator('.room-row', { hasText: 'General' }).click();
  await page.locator('.formatted-message a').first().waitFor();
  return page;
}

test('each outside text stands isolated, so its direction controls cannot reach the text around it', async () => {
  const page = await openGeneral();
  for (const selector of ['.room-label', '.conversation-title h1', '.sender-name', '.formatted-message a', '.file-card bdi']) {
    const isolated = await page.locator(selector).first().evaluate((el) => el.tagName === 'BDI' || getComputedStyle(el).unicodeBidi === 'isolate');
    assert.equal(isolated, true, selector);
  }
  // A name with an open override: the line's own words still follow it, left to right.
  await fake.emit(page, 'matrix-events', {
    epoch: 1,
    events: [{ kind: 'syncDelta', typingUpdates: [{ roomId: GENERAL, userIds: [`@${RLO}evil:example.org`] }] }],
  });
  const line = page.locator('.typing-indicator');
  await eventually(async () => assert.equal(await line.textContent(), `${RLO}evil is typing…`));
  const order = await line.evaluate((el) => {
    const name = el.querySelector('bdi').getBoundingClientRect();
    const tail = document.createRange();
    tail.selectNodeContents(el.lastChild);
    const rect = tail.getBoundingClientRect();
    return { nameRight: name.right, tailLeft: rect.left, tail: el.lastChild.textContent };
  });
  assert.equal(order.tail, ' is typing…');
  assert.ok(order.tailLeft >= order.nameRight - 1, JSON.stringify(order));
  await page.closeAll();
});

test('a link whose text is not its address shows the real address when hovered', async () => {
  const page = await openGeneral();
  const titles = await page.locator('.formatted-message a').evaluateAll((links) => links.map((a) => [a.textContent, a.getAttribute('title')]));
  assert.deepEqual(titles, [
    ['https://bank.example/', 'https://evil.example/x'],
    [`https://example.org/${RLO}gpj.exe`, 'https://example.org/%E2%80%AEgpj.exe'],
    ['https://example.org/plain', null],
  ]);
  await page.closeAll();
});
