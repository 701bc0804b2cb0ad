import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld, text, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';
const HEX32 = /^[0-9a-f]{32}$/;

function pollView(extra = {}) {
  return {
    eventId: '$poll', senderId: '@ann:example.org', question: 'Lunch?',
    answers: [{ id: 'a0', text: 'Soup' }, { id: 'a1', text: 'Salad' }, { id: 'a2', text: 'Bread' }],
    maxSelections: 1, undisclosed: false, counts: { a0: 2, a1: 0, a2: 1 }, myAnswers: [], voters: 3, ended: false,
    incomplete: false, next: null, missingKeys: false, ...extra,
  };
}

function world(view = pollView()) {
  const w = basicWorld();
  w.timelines[GENERAL].push(
    text('$poll', GENERAL, 20, 'Lunch?', { content: { kind: 'poll', body: 'Lunch?', json: '{}', roomId: GENERAL, safeHtml: undefined } }),
  );
  w.polls = { $poll: view };
  return w;
}

async function openPoll(page) {
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Lunch? · View poll' }).click();
  await page.locator('.poll-view').waitFor();
}

const checkboxes = (page) => page.locator('.poll-option input[type=checkbox]');
const counts = (page) => page.locator('.poll-count').allTextContents();

test('creating a poll: answers added and removed clamp the selections, a retry reuses its ID', async () => {
  const page = await s.open(world());
  await page.getByRole('button', { name: 'General' }).click();
  await page.getByRole('button', { name: 'Create poll' }).click();
  const dialog = page.locator('.poll-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('button', { name: /Remove answer/ }).count(), 0);
  await dialog.getByRole('button', { name: 'Add answer' }).click();
  await dialog.getByLabel('Selections per person').fill('3');
  await dialog.getByRole('button', { name: 'Remove answer 3' }).click();
  assert.equal(await dialog.getByLabel('Selections per person').inputValue(), '2');
  for (let i = 2; i < 20; i++) await dialog.getByRole('button', { name: 'Add answer' }).click();
  assert.equal(await dialog.locator('.poll-answer-input').count(), 20);
  assert.equal(await dialog.getByRole('button', { name: 'Add answer' }).count(), 0);
  for (let i = 20; i > 2; i--) await dialog.getByRole('button', { name: `Remove answer ${i}` }).click();

  await dialog.getByLabel('Question').fill(' Lunch? ');
  await dialog.getByLabel('Answer 1').fill('  Soup ');
  await dialog.getByLabel('Answer 2').fill('Salad');
  await dialog.getByLabel('Hide results until the poll ends').check();
  await fake.failNext(page, 'pollCreate', 'the server returned an error: [502 / M_UNKNOWN] gateway');
  await dialog.getByRole('button', { name: 'Create poll' }).click();
  await eventually(async () => assert.equal(await dialog.getByRole('alert').textContent(), 'the server returned an error: [502 / M_UNKNOWN] gateway'));
  await fake.failNext(page, 'pollCreate', 'offline');
  await dialog.getByRole('button', { name: 'Create poll' }).click();
  await eventually(async () => assert.equal(await dialog.getByRole('alert').textContent(), 'offline'));
  await dialog.getByLabel('Answer 2').fill('Salad bar');
  const pagesBefore = (await fake.commands(page, 'timelinePage')).length;
  await dialog.getByRole('button', { name: 'Create poll' }).click();
  await eventually(async () => assert.equal((await fake.commands(page, 'pollCreate')).length, 3));
  const sent = (await fake.commands(page, 'pollCreate')).map((c) => c.payload);
  assert.deepEqual(
    { ...sent[0], transactionId: undefined },
    { roomId: GENERAL, question: ' Lunch? ', answers: ['Soup', 'Salad'], maxSelections: 2, undisclosed: true, transactionId: undefined },
  );
  assert.match(sent[0].transactionId, HEX32);
  assert.equal(sent[1].transactionId, sent[0].transactionId, 'an unchanged retry keeps its ID');
  assert.notEqual(sent[2].transactionId, sent[1].transactionId, 'a changed form gets a new ID');
  assert.deepEqual(sent[2].answers, ['Soup', 'Salad bar']);
  // Created: the dialog closes and the timeline is read again.
  await eventually(async () => assert.equal(await page.locator('.poll-dialog').count(), 0));
  assert.ok((await fake.commands(page, 'timelinePage')).length > pagesBefore);
  await page.closeAll();
});

test('voting: check boxes stop at the limit; a retry of a failed vote reuses its ID, a new vote after a success does not', async () => {
  const page = await s.open(world());
  await openPoll(page);
  assert.deepEqual((await fake.commands(page, 'pollPage'))[0].payload, { roomId: GENERAL, eventId: '$poll', from: null });
  assert.deepEqual(await counts(page), ['2', '0', '1']);
  assert.equal(await page.locator('.poll-view p.muted').last().textContent(), 'Choose up to 1 · 3 voters');
  await checkboxes(page).nth(1).check();
  assert.deepEqual(await Promise.all([0, 1, 2].map((i) => checkboxes(page).nth(i).isDisabled())), [true, false, true]);
  await checkboxes(page).nth(1).uncheck();
  assert.equal(await checkboxes(page).nth(0).isDisabled(), false);
  await checkboxes(page).nth(1).check();

  await fake.failNext(page, 'pollVote', 'the server returned an error: [502 / M_UNKNOWN] gateway');
  await page.getByRole('button', { name: 'Vote', exact: true }).click();
  await eventually(async () => assert.equal(await page.getByRole('alert').textContent(), 'the server returned an error: [502 / M_UNKNOWN] gateway'));
  assert.equal(await checkboxes(page).nth(1).isChecked(), true, 'a failed vote keeps the selection');
  await fake.answerNext(page, 'pollPage', pollView({ myAnswers: ['a1'], counts: { a0: 2, a1: 1, a2: 1 }, voters: 4 }));
  await page.getByRole('button', { name: 'Vote', exact: true }).click();
  await eventually(async () => assert.deepEqual(await counts(page), ['2', '1', '1']));
  // The same choice again, after the success (another device may have changed the vote since).
  await fake.answerNext(page, 'pollPage', pollView({ myAnswers: ['a1'] }));
  await page.getByRole('button', { name: 'Vote', exact: true }).click();
  await eventually(async () => assert.equal((await fake.commands(page, 'pollVote')).length, 3));
  await page.getByRole('button', { name: 'Withdraw vote' }).click();
  await eventually(async () => assert.equal((await fake.commands(page, 'pollVote')).length, 4));
  const votes = (await fake.commands(page, 'pollVote')).map((c) => c.payload);
  assert.deepEqual(votes.map((v) => v.answers), [['a1'], ['a1'], ['a1'], []]);
  assert.equal(votes[1].transactionId, votes[0].transactionId, 'retrying a failed vote');
  assert.notEqual(votes[2].transactionId, votes[1].transactionId, 'a new vote after a success');
  for (const vote of votes) assert.match(vote.transactionId, HEX32);
  await page.closeAll();
});

test('undisclosed polls show no counts until ended, even to their creator', async () => {
  const page = await s.open(world(pollView({ undisclosed: true, senderId: ME, counts: { a0: 0, a1: 0, a2: 0 }, voters: 0 })));
  await openPoll(page);
  assert.deepEqual(await counts(page), []);
  assert.equal(
    await page.getByText('Results will be shown when the creator ends the poll. Votes are not anonymous.').count(),
    1,
  );
  await fake.answerNext(page, 'pollPage', pollView({ undisclosed: true, ended: true, senderId: ME }));
  await page.getByRole('button', { name: 'Refresh' }).click();
  await eventually(async () => assert.deepEqual(await counts(page), ['2', '0', '1']));
  assert.equal(await page.locator('.poll-view p.muted').last().textContent(), 'Poll ended · 3 voters');
  assert.equal(await page.getByRole('button', { name: 'Vote', exact: true }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'End poll' }).count(), 0);
  assert.equal(await checkboxes(page).nth(0).isDisabled(), true);
  await page.closeAll();
});

test('the missing-keys mark survives loading more votes and Refresh clears it', async () => {
  const page = await s.open(world(pollView({ missingKeys: true, incomplete: true, next: 'n1' })));
  await openPoll(page);
  const notice = () => page.locator('.poll-view .notice').allTextContents();
  assert.deepEqual(await notice(), ['Results are partial. Load the remaining votes to see complete results.']);
  await fake.answerNext(page, 'pollPage', pollView());
  await page.getByRole('button', { name: 'Load more votes' }).click();
  await eventually(async () => assert.deepEqual(await notice(), ['Results are partial. Some votes need encryption keys.']));
  assert.equal((await fake.commands(page, 'pollPage'))[1].payload.from, 'n1');
  await fake.answerNext(page, 'pollPage', pollView());
  await page.getByRole('button', { name: 'Refresh' }).click();
  await eventually(async () => assert.deepEqual(await notice(), []));
  assert.equal((await fake.commands(page, 'pollPage'))[2].payload.from, null);
  await page.closeAll();
});

test('only the creator ends a poll, and each Confirm end sends a new ID', async () => {
  let page = await s.open(world());
  await openPoll(page);
  assert.equal(await page.getByRole('button', { name: 'End poll' }).count(), 0);
  await page.closeAll();

  page = await s.open(world(pollView({ senderId: ME })));
  await openPoll(page);
  await page.getByRole('button', { name: 'End poll' }).click();
  assert.equal(await page.getByText('End this poll for everyone?').count(), 1);
  await fake.failNext(page, 'pollEnd', 'the server returned an error: [502 / M_UNKNOWN] gateway');
  await page.getByRole('button', { name: 'Confirm end' }).click();
  await eventually(async () => assert.equal(await page.getByRole('alert').count(), 1));
  await fake.answerNext(page, 'pollPage', pollView({ senderId: ME, ended: true }));
  await page.getByRole('button', { name: 'Confirm end' }).click();
  await eventually(async () => assert.equal(await page.locator('.poll-view p.muted').last().textContent(), 'Poll ended · 3 voters'));
  const ends = (await fake.commands(page, 'pollEnd')).map((c) => c.payload);
  assert.equal(ends.length, 2);
  assert.notEqual(ends[0].transactionId, ends[1].transactionId);
  assert.deepEqual({ ...ends[1], transactionId: undefined }, { roomId: GENERAL, eventId: '$poll', confirmed: true, transactionId: undefined });
  assert.equal(await page.getByText('End this poll for everyone?').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'End poll' }).count(), 0);
  await page.closeAll();
});

test('a poll the tally refuses shows its text and offers no vote; markup shows as text', async () => {
  for (const refusal of ['Invalid poll definition', 'Poll answers unavailable', 'Invalid or duplicate poll answer IDs',
    'This poll is unavailable or removed.']) {
    const page = await s.open(world());
    await fake.failNext(page, 'pollPage', refusal);
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByRole('button', { name: 'Lunch? · View poll' }).click();
    await eventually(async () => assert.equal(await page.getByRole('alert').textContent(), refusal));
    assert.equal(await page.getByText('Loading poll…').count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Vote', exact: true }).count(), 0);
    assert.equal(await checkboxes(page).count(), 0);
    await page.closeAll();
  }
  const page = await s.open(world(pollView({ question: '<b>bold</b>?', answers: [{ id: 'a0', text: '<img src=x onerror=alert(1)>' }, { id: 'a1', text: 'B' }] })));
  await openPoll(page);
  assert.equal(await page.locator('.poll-view h3').textContent(), '<b>bold</b>?');
  assert.equal(await page.locator('.poll-option-text').first().textContent(), '<img src=x onerror=alert(1)>');
  assert.equal(await page.locator('.poll-view img, .poll-view b').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('poll options stand 7 px apart', async () => {
  for (const view of [pollView(), pollView({ ended: true, maxSelections: 2 })]) {
    const page = await s.open(world(view));
    await openPoll(page);
    const rows = await page.locator('.poll-option').evaluateAll((options) => options.map((o) => o.getBoundingClientRect()).map((r) => [r.top, r.bottom]));
    assert.equal(rows.length, 3);
    for (let i = 1; i < rows.length; ++i) assert.ok(Math.abs(rows[i][0] - rows[i - 1][1] - 7) < 0.5, `${rows[i][0] - rows[i - 1][1]} px apart`);
    await page.closeAll();
  }
});

test('the new-poll form with two answers fits its dialog: the privacy note and the buttons need no scrolling', async () => {
  for (const [width, height] of [[1400, 840], [1200, 800], [1000, 760]]) {
    const page = await s.open(world(), { width, height });
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByRole('button', { name: 'Create poll' }).click();
    await page.locator('.poll-dialog').waitFor();
    const fit = await page.locator('dialog[open]').evaluate((dialog) => {
      const bottom = dialog.getBoundingClientRect().bottom - parseFloat(getComputedStyle(dialog).paddingBottom);
      const note = dialog.querySelector('.poll-create .notice').getBoundingClientRect();
      const footer = dialog.querySelector('.poll-create footer').getBoundingClientRect();
      return { scrolls: dialog.scrollHeight > dialog.clientHeight + 1, note: note.bottom <= bottom + 0.5, footer: footer.bottom <= bottom + 0.5 };
    });
    assert.deepEqual(fit, { scrolls: false, note: true, footer: true }, `${width} x ${height}`);
    await page.closeAll();
  }
});
