// The one update state of the interface, fed by "update-status" events and by the answers of
// update_action; the Updates card and the update notice read it.
import { signal } from '@preact/signals';
import { errorText, listen, updateAction } from '../host/index.js';
import * as s from './store.js';
import { switchView } from './navigation.js';
import { setStatus } from './status.js';

export const updateState = {
  status: signal(null),
  error: signal(''),
  acting: signal(false),
};

const SETTINGS_VIEWS = new Set(['settings', 'profile', 'health']);

function usable(status) {
  return status && typeof status === 'object' && !Array.isArray(status);
}

export async function runUpdateAction(action, extra = {}) {
  updateState.acting.value = true;
  updateState.error.value = '';
  try {
    const { enabled = null, accept = null } = extra;
    const status = await updateAction(action, enabled, accept);
    if (usable(status)) updateState.status.value = status;
  } catch (failure) {
    updateState.error.value = errorText(failure);
  } finally {
    updateState.acting.value = false;
  }
}

// Follows "update-status" and asks for the status once; gives the function that stops following.
export function watchUpdates() {
  let stopped = false;
  let unlisten = null;
  listen('update-status', (payload) => {
    if (!stopped && usable(payload)) updateState.status.value = payload;
  }).then(
    (end) => {
      if (stopped) end();
      else unlisten = end;
    },
    () => {},
  );
  runUpdateAction('status');
  return () => {
    stopped = true;
    unlisten?.();
  };
}

// The notice's version while an update is available or ready, else null.
export function noticeOf(status) {
  if (!usable(status) || !status.availableVersion) return null;
  if (status.phase !== 'available' && status.phase !== 'ready') return null;
  return { version: status.availableVersion, ready: status.phase === 'ready' };
}

// Opens the settings page on its Updates section, through the settings page's leave guard.
export function openUpdates() {
  s.settingsSection.value = 'updates';
  if (!SETTINGS_VIEWS.has(s.view.value)) switchView('settings').catch((failure) => setStatus(errorText(failure)));
}
