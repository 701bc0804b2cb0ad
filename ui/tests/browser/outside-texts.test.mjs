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

// Where the words of `part` stand on screen, read from the line's text whatever elements hold it.
function partBox(line, part) {
  return line.evaluate((el, wanted) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes = [];
    let whole = '';
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      nodes.push({ node, start: whole.length });
      whole += node.data;
    }
    const at = whole.indexOf(wanted);
    if (at < 0) return null;
    const place = (offset) => {
      const holder = nodes.findLast((n) => n.start <= offset && offset <= n.start + n.node.data.length);
      return [holder.node, offset - holder.start];
    };
    const range = document.createRange();
    range.setStart(...place(at));
    range.setEnd(...place(at + wanted.length));
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    return { left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)) };
  }, part);
}

const notice = (eventId, minute, content) => text(eventId, GENERAL, minute, content.body, { content: { safeHtml: null, ...content } });
const member = (body, extra) => ({ kind: 'member', body, eventType: 'm.room.member', userId: '@eve:example.org', ...extra });
const setting = (body, eventType, newValue) => ({ kind: 'roomState', body, eventType, previousValue: null, newValue });

test('an outside text inside a sentence stands isolated, and the sentence keeps its own order around it', async () => {
  const evil = `Eve${RLO}zyx`;
  const cases = [
    { content: member(`${evil} joined the room`, { membership: 'join', previousMembership: null }), outside: [evil], after: ' joined the room' },
    { content: member(`${evil} left the room`, { membership: 'leave', previousMembership: 'join' }), outside: [evil], after: ' left the room' },
    { content: member(`eve is now known as ${evil}`, { membership: 'join', previousMembership: 'join' }), outside: ['eve', evil], before: ' is now known as ' },
    // A name made to look like a renaming keeps the line's own phrase outside it.
    {
      content: member(`eve is now known as ${evil} updated their profile`, { membership: 'join', previousMembership: 'join' }),
      outside: [`eve is now known as ${evil}`],
      after: ' updated their profile',
    },
    { content: setting(`Room renamed to ${evil}`, 'm.room.name', evil), outside: [evil], before: 'Room renamed to ' },
    { content: setting(`Join rule is now ${RLO}kcotn`, 'm.room.join_rules', `${RLO}kcotn`), outside: [`${RLO}kcotn`], before: 'Join rule is now ' },
  ];
  const base = world();
  base.timelines[GENERAL] = [text('$first', GENERAL, 0, 'hello'), ...cases.map((c, i) => notice(`$notice${i}`, i + 1, c.content))];
  const page = await s.open({ ...base, invitations: [{ id: '!inv:example.org', name: `Inv${RLO}etator` }] });
  await page.locator('.room-row', { hasText: 'General' }).click();
  for (const [i, c] of cases.entries()) {
    const line = page.locator(`#event-\\$notice${i} .formatted-message`);
    assert.equal(await line.textContent(), c.content.body, c.content.body);
    const isolated = await line.evaluate((el) =>
      [...el.querySelectorAll('*')].filter((e) => getComputedStyle(e).unicodeBidi === 'isolate').map((e) => e.textContent),
    );
    assert.deepEqual(isolated, c.outside, c.content.body);
    const own = c.after ?? c.before;
    const [ownBox, nameBox] = [await partBox(line, own), await partBox(line, c.outside.at(-1))];
    if (c.after) assert.ok(ownBox.left >= nameBox.right - 1, `${c.content.body}: ${JSON.stringify({ ownBox, nameBox })}`);
    else assert.ok(ownBox.right <= nameBox.left + 1, `${c.content.body}: ${JSON.stringify({ ownBox, nameBox })}`);
  }

  // The invitation's sentence ends with its full stop, after the room's name.
  await page.getByTitle(`Invitation to Inv${RLO}etator`).click();
  const sentence = page.getByRole('dialog', { name: 'invitation' }).locator('p');
  assert.equal(await sentence.textContent(), `You have been invited to Inv${RLO}etator.`);
  const [stop, name] = [await partBox(sentence, '.'), await partBox(sentence, `Inv${RLO}etator`)];
  assert.ok(stop.left >= name.right - 1, JSON.stringify({ stop, name }));
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
