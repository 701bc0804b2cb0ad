import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { session, fake, eventually } from './harness.mjs';
import { basicWorld } from './fixtures.mjs';

const s = session();
before(() => s.start());
after(() => s.stop());

const nav = (page) => page.getByRole('navigation', { name: 'Settings categories' });

async function openAppearance(page) {
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Settings' }).click();
  await nav(page).getByRole('button', { name: 'Appearance' }).click();
  await page.getByRole('heading', { name: 'Appearance', exact: true }).waitFor();
}

// What the root element wears: its own custom properties, zoom and colour scheme, and the chat colour.
function rootLook(page) {
  return page.evaluate(() => {
    const style = document.documentElement.style;
    const custom = Object.fromEntries(Array.from(style).filter((p) => p.startsWith('--')).map((p) => [p, style.getPropertyValue(p)]));
    const computed = getComputedStyle(document.documentElement);
    return {
      custom,
      zoom: style.zoom || '1',
      scheme: computed.colorScheme,
      chat: computed.getPropertyValue('--chat').trim(),
    };
  });
}

test('without theme.json the page shows the defaults in the dark scheme; Light saved writes "Light"', async () => {
  const page = await s.open(basicWorld());
  let look = await rootLook(page);
  assert.deepEqual(look.custom, { '--corner-scale': '1' });
  assert.equal(look.zoom, '1');
  assert.equal(look.scheme, 'dark');
  assert.equal(look.chat, '#282b34');
  await openAppearance(page);
  assert.equal(await page.getByRole('combobox', { name: 'Theme' }).inputValue(), 'Tovan');
  assert.deepEqual(
    await page.locator('.theme-swatch').evaluateAll((nodes) => nodes.map((n) => n.title)),
    ['base', 'sidebar', 'chat', 'surface', 'input'],
  );
  await nav(page).getByRole('button', { name: 'Theme editor' }).click();
  await page.getByRole('slider', { name: 'accent opacity' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('theme-editor')), true);
  assert.equal(await page.locator('.colour-picker').count(), 14);

  await page.getByRole('combobox', { name: 'Theme' }).selectOption('Light');
  // Previewed at once, but only the colours: the scheme follows the saved theme.
  await eventually(async () => assert.equal((await rootLook(page)).chat, '#ffffff'));
  await page.getByRole('button', { name: 'Save appearance' }).click();
  await page.getByRole('status').filter({ hasText: 'Theme saved' }).waitFor();
  const saved = (await fake.state(page)).files['theme.json'];
  assert.equal(saved.name, 'Light');
  assert.equal(saved.variables.chat, '#ffffff');
  assert.equal(Object.keys(saved.variables).length, 14);
  look = await rootLook(page);
  assert.equal(look.scheme, 'light');
  // Saved, so leaving asks nothing.
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  assert.equal((await rootLook(page)).scheme, 'light');
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the default theme uses the desktop\'s interface font; a stored theme keeps the font it names, after the Linux fonts', async () => {
  const font = (page) => page.getByRole('textbox', { name: 'Font family' });
  for (const [interfaceFont, shown] of [['Inter', 'Inter'], [undefined, 'Cantarell'], ['x;}body{', 'Cantarell']]) {
    const page = await s.open({ ...basicWorld(), ...(interfaceFont === undefined ? {} : { interfaceFont }) });
    await openAppearance(page);
    assert.equal(await font(page).inputValue(), shown, String(interfaceFont));
    await page.closeAll();
  }
  const page = await s.open({ ...basicWorld(), interfaceFont: 'Inter', files: { 'theme.json': { version: 1, name: 'Tovan', fontFamily: 'Noto Sans' } } });
  await eventually(async () => assert.equal((await rootLook(page)).custom['--font-family'], '"Noto Sans"'));
  await openAppearance(page);
  assert.equal(await font(page).inputValue(), 'Noto Sans');
  // The theme's family first, then the stack's Linux fonts; the generic family only at the end.
  const stack = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(stack, /^"Noto Sans", Cantarell, .*, sans-serif$/);
  assert.equal(stack.match(/sans-serif/g).length, 1, stack);
  await page.closeAll();
});

test('unsaved edits are held by the leave dialog and discarding them restores the saved theme', async () => {
  const page = await s.open({ ...basicWorld(), files: { 'theme.json': { version: 1, name: 'Forest', variables: { chat: '#1c2d26' } } } });
  await eventually(async () => assert.equal((await rootLook(page)).chat, '#1c2d26'));
  await openAppearance(page);
  assert.equal(await page.getByRole('combobox', { name: 'Theme' }).inputValue(), 'Forest');
  await page.getByRole('combobox', { name: 'Theme' }).selectOption('Light');
  await eventually(async () => assert.equal((await rootLook(page)).chat, '#ffffff'));
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('You have unsaved settings. Keep editing, or discard these changes?').waitFor();
  await page.getByRole('button', { name: 'Keep editing' }).click();
  assert.equal(await page.getByRole('combobox', { name: 'Theme' }).inputValue(), 'Light');
  // A font typed in the editor counts as well.
  await page.getByRole('textbox', { name: 'Font family' }).fill('Noto Sans');
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByRole('button', { name: 'Discard changes' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  const look = await rootLook(page);
  assert.equal(look.chat, '#1c2d26');
  assert.deepEqual(look.custom, { '--chat': '#1c2d26', '--corner-scale': '1' });
  assert.equal((await fake.state(page)).files['theme.json'].name, 'Forest');
  await page.closeAll();
});

test('imports take only plain colour variables', async () => {
  const page = await s.open(basicWorld());
  await openAppearance(page);
  await nav(page).getByRole('button', { name: 'Theme editor' }).click();
  const json = page.getByRole('textbox', { name: 'Theme JSON' });
  const many = Object.fromEntries(Array.from({ length: 101 }, (_, i) => [`c${'abcdefghij'[i % 10]}${'abcdefghijk'[Math.floor(i / 10)]}`, '#000000']));
  for (const text of [JSON.stringify({ variables: { chat: '#11223344' } }), JSON.stringify({ variables: many }), JSON.stringify({ variables: { Chat: '#112233' } })]) {
    await json.fill(text);
    await page.getByRole('button', { name: 'Import theme' }).click();
    await page.getByRole('status').filter({ hasText: 'Use a valid theme with colour variables' }).waitFor();
  }
  assert.deepEqual((await rootLook(page)).custom, { '--corner-scale': '1' });
  await json.fill(JSON.stringify({ version: 1, fontFamily: 'Noto Sans', variables: { chat: '#123456', accent: '#abcdef' } }));
  await page.getByRole('button', { name: 'Import theme' }).click();
  await eventually(async () => assert.equal((await rootLook(page)).chat, '#123456'));
  assert.equal(await page.locator('.colour-picker').count(), 2);
  assert.equal(await page.getByRole('textbox', { name: 'Font family' }).inputValue(), 'Noto Sans');
  // Nothing is written until it is saved.
  assert.equal((await fake.state(page)).files['theme.json'], undefined);
  await page.closeAll();
});

test('the opacity of a colour is written after its digits', async () => {
  const page = await s.open(basicWorld());
  await openAppearance(page);
  await nav(page).getByRole('button', { name: 'Theme editor' }).click();
  const slider = page.getByRole('slider', { name: 'accent opacity' });
  const hex = page.getByRole('textbox', { name: 'accent hex' });
  await page.locator('.colour-hex').first().evaluate((d) => d.closest('.theme-colours').querySelectorAll('details').forEach((x) => (x.open = true)));
  await slider.fill('0.5');
  await eventually(async () => assert.equal(await hex.inputValue(), '#8670e880'));
  await slider.fill('1');
  await eventually(async () => assert.equal(await hex.inputValue(), '#8670e8'));
  // Five digits are refused and the field shows the value again.
  await hex.fill('#12345');
  await hex.press('Enter');
  await hex.blur();
  await eventually(async () => assert.equal(await hex.inputValue(), '#8670e8'));
  await page.closeAll();
});

test('applyTheme skips an out-of-range size and an unsafe font; a hand-edited file is refused and kept', async () => {
  const kept = { fontFamily: 'x;}body{', variables: { chat: '#000000' } };
  const page = await s.open({ ...basicWorld(), files: { 'theme.json': kept } });
  await page.getByRole('status').filter({ hasText: 'Use a valid font family' }).waitFor();
  assert.deepEqual((await rootLook(page)).custom, {});
  assert.deepEqual((await fake.state(page)).files['theme.json'], kept);

  // A theme that reached the page unchecked: its colours apply, the size of 1.5 and the font with a
  // quote do not.
  await fake.answerNext(page, 'configuration', { name: 'Custom', interfaceScale: 1.5, fontFamily: 'Bad"Font', variables: { chat: '#123456' } });
  await openAppearance(page);
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  const look = await rootLook(page);
  assert.equal(look.chat, '#123456');
  assert.equal(look.zoom, '1');
  assert.equal(look.custom['--font-family'], undefined);
  await page.closeAll();
});

test('the switch hides other people’s cosmetics and keeps the other interface preferences', async () => {
  const page = await s.open({ ...basicWorld(), files: { 'ui-preferences.json': { kept: 'yes' } } });
  await openAppearance(page);
  await page.getByRole('checkbox', { name: 'Hide other people’s profile cosmetics' }).check();
  await eventually(async () => assert.deepEqual((await fake.state(page)).files['ui-preferences.json'], { kept: 'yes', hideCosmetics: true }));
  await nav(page).getByRole('button', { name: '← Back to chat' }).click();
  await page.getByText('Make yourself at home.').waitFor();
  await page.closeAll();
});
