// The document's theme at start-up and the switch that hides other people's profile cosmetics,
// which the cosmetics cache reads.
import { signal } from '@preact/signals';
import { accessConfiguration, errorText } from '../host/index.js';
import { THEME_FILE, applyTheme } from '../lib/theme.js';

export const cosmeticsHidden = signal(false);

// Reads theme.json and applies it; a refused file leaves the document as it is and gives the check's
// text.
export async function applyStoredTheme() {
  try {
    applyTheme(await accessConfiguration(THEME_FILE));
    return '';
  } catch (failure) {
    return errorText(failure);
  }
}
