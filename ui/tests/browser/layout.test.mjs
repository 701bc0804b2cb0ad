import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { session, screenshotDir, eventually } from './harness.mjs';
import { basicWorld, text, image, ME } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const GENERAL = '!general:example.org';

function richWorld() {
  const w = basicWorld({ invitations: [{ id: '!book:example.org', name: 'Book club' }] });
  w.timelines[GENERAL] = [
    text('$h1', GENERAL, 0, 'Morning! Notes from yesterday: https://example.org/notes', {
      content: { safeHtml: '<p>Morning! Notes from yesterday: https://example.org/notes</p>' },
      reactions: [{ emoji: '👋', count: 2, isMine: true, senderDisplayNames: ['Me Myself', 'Bo'] }],
    }),
    text('$h2', GENERAL, 0.5, 'and **bold** plans', { content: { safeHtml: 'and <strong>bold</strong> plans with <code>code</code>' } }),
    ...Array.from({ length: 5 }, (_, i) => image(`$p${i}`, GENERAL, 3, `trip${i}.png`, 'album', { senderId: '@bo:example.org', senderDisplayName: 'Bo' })),
    text('$h3', GENERAL, 6, 'Looks great', { senderId: ME, senderDisplayName: 'Me Myself', replyToEventId: '$p0' }),
    text('$h4', GENERAL, 8, '🎉', { senderId: '@bo:example.org', senderDisplayName: 'Bo', content: { safeHtml: '🎉' } }),
  ];
  w.readState = { [GENERAL]: { readEventId: '$h3', readers: [{ roomId: GENERAL, eventId: '$h4', userId: '@bo:example.org', timestamp: 1 }] } };
  return w;
}

test('the workspace turns narrow below 760 pixels and closes the overlay when it crosses', async () => {
  const page = await s.open(basicWorld(), { width: 759, height: 700 });
  await page.locator('.workspace.narrow-layout').waitFor();
  assert.equal(await page.locator('.room-label').count(), 0);
  // Icons without a size are 20 by 20 pixels, drawn in the current colour and hidden from assistive technology.
  const icon = page.getByRole('button', { name: 'Delivery and outbox' }).locator('svg');
  assert.deepEqual(await icon.evaluate((el) => [el.getAttribute('width'), el.getAttribute('height'), el.getAttribute('stroke'), el.getAttribute('aria-hidden'), el.getAttribute('viewBox')]), ['20', '20', 'currentColor', 'true', '0 0 24 24']);
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await page.locator('.workspace.sidebar-overlay').waitFor();
  await page.locator('.room-label').first().waitFor();
  await page.getByRole('button', { name: 'Close chat navigation' }).click({ position: { x: 700, y: 300 } });
  assert.equal(await page.locator('.workspace.sidebar-overlay').count(), 0);
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await page.setViewportSize({ width: 760, height: 700 });
  await eventually(async () => assert.equal(await page.locator('.workspace.narrow-layout').count(), 0));
  assert.equal(await page.locator('.workspace.sidebar-overlay').count(), 0);
  assert.equal(await page.locator('.workspace').evaluate((el) => getComputedStyle(el.querySelector('.sidebar')).width), '230px');
  await page.closeAll();
});

test('screenshots at the breakpoints', async () => {
  mkdirSync(screenshotDir, { recursive: true });
  for (const width of [1000, 760, 759]) {
    const page = await s.open(richWorld(), { width, height: 720 });
    await page.getByRole('button', { name: 'General' }).first().waitFor();
    if (width < 760) {
      await page.getByRole('button', { name: 'Expand sidebar' }).click();
      await page.getByRole('button', { name: 'General' }).click();
    } else {
      await page.getByRole('button', { name: 'General' }).click();
    }
    await page.locator('#event-\\$p0 .media-tile img').first().waitFor();
    await page.locator('#event-\\$h3 .reply-reference').waitFor();
    await page.getByRole('textbox', { name: 'Message' }).fill('Draft in progress');
    await page.waitForTimeout(200);
    assert.deepEqual(page.errors, []);
    await page.screenshot({ path: join(screenshotDir, `chat-${width}.png`) });
    await page.locator('#event-\\$h1 .formatted-message').click({ button: 'right', position: { x: 20, y: 5 } });
    await page.screenshot({ path: join(screenshotDir, `menu-${width}.png`) });
    await page.keyboard.press('Escape');
    await page.closeAll();
  }
  const narrow = await s.open(richWorld(), { width: 759, height: 720 });
  await narrow.getByRole('button', { name: 'Expand sidebar' }).click();
  await narrow.locator('.workspace.sidebar-overlay .room-label').first().waitFor();
  await narrow.screenshot({ path: join(screenshotDir, 'overlay-759.png') });
  await narrow.getByRole('button', { name: 'General' }).click();
  await narrow.getByRole('button', { name: 'More composer actions' }).click();
  await narrow.getByRole('group', { name: 'Composer actions' }).getByRole('button', { name: 'Attach files' }).waitFor();
  await narrow.keyboard.press('Control+/');
  await narrow.getByRole('dialog', { name: 'shortcuts' }).waitFor();
  assert.equal(await narrow.getByRole('group', { name: 'Composer actions' }).count(), 0);
  await narrow.screenshot({ path: join(screenshotDir, 'dialog-759.png') });
  await narrow.closeAll();

  const signIn = await s.open({ signedIn: false }, { width: 1000, height: 720 });
  await signIn.getByRole('heading', { name: 'A little closer.' }).waitFor();
  await signIn.screenshot({ path: join(screenshotDir, 'sign-in-1000.png') });
  await signIn.closeAll();
});

test('a click closes the context menu everywhere and the composer tools unless it lands inside them', async () => {
  const page = await s.open(basicWorld(), { width: 700, height: 700 });
  await page.locator('.workspace.narrow-layout').waitFor();
  await page.getByRole('button', { name: 'General' }).click();
  await page.locator('.timeline article').first().waitFor();
  await page.locator('.timeline article').first().click({ button: 'right' });
  await page.getByRole('menu').waitFor();
  const toggle = page.getByRole('button', { name: 'More composer actions' });
  await toggle.click();
  assert.equal(await page.getByRole('menu').count(), 0);
  const tools = page.getByRole('group', { name: 'Composer actions' });
  await tools.waitFor();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  // A click inside the popover keeps it; one outside closes it.
  await tools.click({ position: { x: 2, y: 2 } });
  assert.equal(await tools.count(), 1);
  await page.getByRole('log', { name: 'Messages' }).click();
  assert.equal(await tools.count(), 0);
  // Crossing the breakpoint closes the tools too.
  await toggle.click();
  await tools.waitFor();
  await page.setViewportSize({ width: 1100, height: 700 });
  await eventually(async () => assert.equal(await page.locator('.workspace.narrow-layout').count(), 0));
  await page.setViewportSize({ width: 700, height: 700 });
  await page.locator('.workspace.narrow-layout').waitFor();
  assert.equal(await tools.count(), 0);
  await page.closeAll();
});

// The building blocks drawn with the page's own style sheet, each in a room wide enough to show its limits.
test('the building blocks keep their sizes: library grid, link cards, emoji, stickers and GIF grids, spaces browser, update notice', async () => {
  const page = await s.open(basicWorld(), { width: 1400, height: 900 });
  await page.getByRole('navigation', { name: 'Conversations' }).waitFor();
  const sizes = await page.evaluate(() => {
    const stage = document.createElement('div');
    stage.style.cssText = 'position: absolute; left: 0; top: 0; width: 1100px; z-index: 1000';
    document.getElementById('app').append(stage);
    const make = (html) => {
      const box = document.createElement('div');
      box.innerHTML = html;
      stage.append(box);
      return box.firstElementChild;
    };
    const tiles = (n, extra = '') => Array.from({ length: n }, () => `<button class="picker-tile" ${extra}><img src="/app-icon.png" alt=""></button>`).join('');
    const library = make(`<div class="result-list library-grid">${'<div class="result-card"><div class="library-thumbnail"></div></div>'.repeat(6)}</div>`);
    const links = make('<div class="link-cards"><div class="link-card link-page"><div class="link-card-text"><span class="link-card-title">A page</span></div><img class="link-card-image" src="/app-icon.png" alt=""></div></div>');
    const emoji = make(`<div class="picker-grid">${tiles(20)}</div>`);
    const stickers = make(`<div class="picker-grid stickers">${tiles(9)}</div>`);
    const gifs = make(`<div class="gif-grid">${'<button class="gif-tile"></button>'.repeat(12)}</div>`);
    const spaces = make('<div class="spaces-browser"><h3>Spaces</h3></div>');
    const banner = make('<div class="update-banner"><span>Tovan Chat 9.9.9 is ready to install. A rather long line of release text that goes on.</span><button>Install</button></div>');
    const style = (el) => getComputedStyle(el);
    const columns = (el) => style(el).gridTemplateColumns.split(' ');
    const card = links.querySelector('.link-card');
    const root = getComputedStyle(document.documentElement);
    return {
      libraryColumns: columns(library).map((c) => parseFloat(c) >= 245),
      thumbnail: library.querySelector('.library-thumbnail').getBoundingClientRect().height,
      linkCard: [Math.min(card.getBoundingClientRect().width, 10000) <= 560, style(card).borderLeftWidth, style(card).borderLeftColor],
      accent: root.getPropertyValue('--accent').trim(),
      linkPicture: links.querySelector('.link-card-image').getBoundingClientRect().width,
      emoji: [columns(emoji), emoji.querySelector('img').getBoundingClientRect().width],
      stickers: columns(stickers),
      gifs: [columns(gifs), style(gifs).maxHeight, gifs.querySelector('.gif-tile').getBoundingClientRect().height],
      spaces: spaces.getBoundingClientRect().width,
      banner: [style(banner).fontSize, style(banner).padding, style(banner).backgroundColor, root.getPropertyValue('--sidebar').trim(), banner.querySelector('span').getBoundingClientRect().height < 2 * parseFloat(style(banner).lineHeight)],
    };
  });
  const hex = (rgb) => `#${rgb.match(/\d+/gu).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('')}`;
  assert.ok(sizes.libraryColumns.length >= 2 && sizes.libraryColumns.every(Boolean), JSON.stringify(sizes.libraryColumns));
  assert.equal(sizes.thumbnail, 165);
  assert.deepEqual(sizes.linkCard.slice(0, 2), [true, '4px']);
  assert.equal(hex(sizes.linkCard[2]), sizes.accent.toLowerCase());
  assert.equal(sizes.linkPicture, 150);
  assert.deepEqual(sizes.emoji, [Array(8).fill('40px'), 28]);
  assert.deepEqual(sizes.stickers, Array(4).fill('88px'));
  assert.deepEqual(sizes.gifs, [Array(3).fill('130px'), '420px', 130]);
  assert.equal(sizes.spaces, 620);
  assert.deepEqual([sizes.banner[0], sizes.banner[1], hex(sizes.banner[2]), sizes.banner[4]], ['12px', '6px 16px', sizes.banner[3].toLowerCase(), true]);
  await page.closeAll();
});
