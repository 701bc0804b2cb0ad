// The Appearance section of the settings page: the built-in themes, size, font and corners, the full
// theme editor with import and copy, and the switch that hides other people's profile cosmetics.
import { useRef, useState } from 'preact/hooks';
import { accessConfiguration } from '../../host/index.js';
import { UI_PREFERENCES_FILE } from '../../state/account.js';
import { cosmeticsHidden } from '../../state/theme.js';
import { THEME_FILE, THEME_NAMES, PALETTES, DEFAULT_THEME, applyTheme, previewColours, importedTheme } from '../../lib/theme.js';
import { ColourPicker } from './ColourPicker.jsx';

const plain = (value) => value && typeof value === 'object' && !Array.isArray(value);

// The page's appearance state. `guarded` is what the unsaved-change guard compares; `load` runs at
// opening and gives its baseline; `restore` puts the saved theme back when the page closes.
export function useAppearance() {
  const [theme, setTheme] = useState(DEFAULT_THEME);
  const [selectedTheme, setSelectedTheme] = useState('Tovan');
  const [colours, setColours] = useState(() => ({ ...PALETTES.Tovan }));
  const [importText, setImportText] = useState('');
  const [hideCosmetics, setHideCosmetics] = useState(false);
  // Undefined until theme.json was read: a page closed before that applies nothing.
  const saved = useRef(undefined);
  const editor = useRef(null);

  const themeWithColours = (vars = colours) => {
    const { variables: _dropped, ...rest } = theme;
    return { ...rest, variables: vars };
  };

  async function load() {
    const file = await accessConfiguration(THEME_FILE);
    const stored = plain(file) ? file : null;
    const selected = stored && THEME_NAMES.includes(stored.name) ? stored.name : 'Tovan';
    const { variables, ...rest } = stored ?? {};
    const edited = stored ? rest : DEFAULT_THEME;
    const editedColours = { ...PALETTES[selected], ...(plain(variables) ? variables : {}) };
    saved.current = stored ?? {};
    setTheme(edited);
    setSelectedTheme(selected);
    setColours(editedColours);
    const preferences = await accessConfiguration(UI_PREFERENCES_FILE);
    const hidden = plain(preferences) && preferences.hideCosmetics === true;
    setHideCosmetics(hidden);
    cosmeticsHidden.value = hidden;
    return { theme: edited, colours: editedColours, selectedTheme: selected };
  }

  function restore() {
    if (saved.current !== undefined) applyTheme(saved.current);
  }

  function chooseTheme(name) {
    const fresh = { ...PALETTES[name] };
    setSelectedTheme(name);
    setColours(fresh);
    previewColours(fresh);
  }

  function changeColour(name, value) {
    const next = { ...colours, [name]: value };
    setColours(next);
    previewColours({ [name]: value });
  }

  function importTheme() {
    const parsed = importedTheme(importText);
    const { variables, ...rest } = parsed;
    setTheme(rest);
    setColours({ ...variables });
    previewColours(variables);
  }

  async function copyTheme() {
    await navigator.clipboard.writeText(JSON.stringify(themeWithColours(), null, 2));
  }

  // Writes the theme; gives the guard's new baseline.
  async function save() {
    const written = { ...themeWithColours(), name: selectedTheme };
    await accessConfiguration(THEME_FILE, written);
    saved.current = written;
    applyTheme(written);
    return { theme, colours, selectedTheme };
  }

  async function switchCosmetics(hidden) {
    setHideCosmetics(hidden);
    cosmeticsHidden.value = hidden;
    const preferences = await accessConfiguration(UI_PREFERENCES_FILE);
    await accessConfiguration(UI_PREFERENCES_FILE, { ...(plain(preferences) ? preferences : {}), hideCosmetics: hidden });
  }

  return {
    guarded: { theme, colours, selectedTheme },
    theme, setTheme, selectedTheme, chooseTheme, colours, changeColour,
    importText, setImportText, importTheme, copyTheme, save,
    hideCosmetics, switchCosmetics, editor, load, restore,
  };
}

// Opens the full editor, brings it to the top of the view and focuses it.
export function showThemeEditor(appearance) {
  const details = appearance.editor.current;
  if (!details) return;
  details.open = true;
  details.scrollIntoView({ block: 'start' });
  details.focus({ preventScroll: true });
}

export function AppearanceSection({ appearance: a, busy, run, setStatus, recordBaseline }) {
  const change = (key, value) => a.setTheme({ ...a.theme, [key]: value });
  const scale = Number(a.theme.interfaceScale ?? 1);
  const corners = Number(a.theme.cornerScale ?? 1);
  const names = Object.keys(a.colours);
  return (
    <>
      <section class="settings-card appearance-card">
        <h3>Choose your atmosphere</h3>
        <label class="stacked">
          Theme
          <select value={a.selectedTheme} onChange={(e) => a.chooseTheme(e.currentTarget.value)}>
            {THEME_NAMES.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <div class="theme-swatches">
          {names.slice(0, 5).map((name) => (
            <span key={name} class="theme-swatch" title={name} style={{ background: a.colours[name] }} />
          ))}
        </div>
        <label class="stacked">
          Interface size
          <input
            type="range"
            min="0.8"
            max="1.4"
            step="0.05"
            value={scale}
            onInput={(e) => change('interfaceScale', Number(e.currentTarget.value))}
          />
          <span>{Math.round(scale * 100)}%</span>
        </label>
        <label class="stacked">
          Font family
          <input type="text" value={a.theme.fontFamily ?? ''} onInput={(e) => change('fontFamily', e.currentTarget.value)} />
        </label>
        <label class="stacked">
          Corner roundness
          <input
            type="range"
            min="0"
            max="2"
            step="0.1"
            value={corners}
            onInput={(e) => change('cornerScale', Number(e.currentTarget.value))}
          />
        </label>
        <details class="theme-editor" tabIndex={-1} ref={a.editor}>
          <summary>Show more · full theme editor</summary>
          <div class="theme-colours">
            {names.map((name) => (
              <ColourPicker key={name} label={name} value={a.colours[name]} onChange={(value) => a.changeColour(name, value)} />
            ))}
          </div>
          <label class="stacked">
            Theme JSON
            <textarea
              rows={6}
              placeholder="Paste a Tovan Chat theme"
              value={a.importText}
              onInput={(e) => a.setImportText(e.currentTarget.value)}
            />
          </label>
          <div class="inline-actions">
            <button type="button" disabled={busy} onClick={() => run(async () => a.importTheme())}>
              Import theme
            </button>
            <button type="button" disabled={busy} onClick={() => run(a.copyTheme)}>
              Copy theme JSON
            </button>
          </div>
        </details>
        <button
          type="button"
          class="primary"
          disabled={busy}
          onClick={() =>
            run(async () => {
              const baseline = await a.save();
              recordBaseline('theme', baseline);
              setStatus('Theme saved');
            })
          }
        >
          Save appearance
        </button>
      </section>
      <section class="settings-card">
        <label class="toggle">
          <input
            type="checkbox"
            checked={a.hideCosmetics}
            disabled={busy}
            onChange={(e) => {
              const hidden = e.currentTarget.checked;
              run(() => a.switchCosmetics(hidden));
            }}
          />
          <span>Hide other people’s profile cosmetics</span>
        </label>
      </section>
    </>
  );
}
