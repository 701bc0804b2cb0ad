// The signed-in account: applying a snapshot, signing in and out.
import * as host from '../host/index.js';
import { callCommand, errorText, accessConfiguration } from '../host/index.js';
import * as s from './store.js';
import { resetCustomImages, clearReplyPreviews } from './media.js';
import { resetCosmeticsCache, cosmeticsCache } from './cosmetics.js';
import { setStatus } from './status.js';
import { closeDialog } from './dialogs.js';
import { sidebarFileName, refreshRooms, refreshInvitationsAndSpaces } from './rooms.js';
import { saveCurrentDraft, stopTyping } from './composer.js';
import { guardSettingsLeave } from './navigation.js';
import { applyStoredTheme, cosmeticsHidden } from './theme.js';

export const UI_PREFERENCES_FILE = 'ui-preferences.json';

// Connection events handled since the page last asked the core; an answer asked before one of
// them is older than what the event said.
let connectionEvents = 0;

export function showConnectionEvent(text) {
  connectionEvents += 1;
  s.connectionText.value = text;
}

// Reads the state the core keeps from every sync answer, also from those that reached no page:
// events that came before the page listened, or that a change of account epoch dropped.
export function readConnectionState() {
  const asked = connectionEvents;
  return callCommand('connection', {}).then(
    (c) => {
      if (c?.state && asked === connectionEvents) s.connectionText.value = c.state;
    },
    () => {},
  );
}

export async function applySnapshot(snapshot) {
  // The page applied the theme before its first paint; it is read again here without waiting for it,
  // and a refused file is reported.
  applyStoredTheme().then((themeFailure) => {
    if (themeFailure) s.status.value = themeFailure;
  });
  resetCustomImages();
  clearReplyPreviews();
  resetCosmeticsCache();
  s.receipts.value = new Map();
  s.readerProfiles.value = new Map();
  // The epoch first: storing the snapshot wakes the view report, which must already carry it.
  host.setAccountEpoch(snapshot.epoch);
  s.snapshot.value = snapshot;
  s.status.value = snapshot.restoreError ?? '';
  if (!snapshot.account) return;
  const preferences = (await accessConfiguration(UI_PREFERENCES_FILE)) ?? {};
  cosmeticsHidden.value = preferences.hideCosmetics === true;
  const sidebar = (await accessConfiguration(sidebarFileName())) ?? {};
  s.sidebarExpanded.value =
    typeof sidebar.navigationExpanded === 'boolean'
      ? sidebar.navigationExpanded
      : typeof preferences.expanded === 'boolean'
        ? preferences.expanded
        : true;
  s.favourites.value = Array.isArray(sidebar.favouriteRoomIds) ? sidebar.favouriteRoomIds : [];
  s.collapsedSections.value = Array.isArray(sidebar.collapsedSections) ? sidebar.collapsedSections : [];
  s.spaceFilter.value = snapshot.features?.selectedSpaceId ?? null;
  await refreshRooms();
  callCommand('getProfile', {}).then(
    (profile) => {
      if (profile && typeof profile === 'object') s.ownProfile.value = profile;
    },
    () => {},
  );
  refreshInvitationsAndSpaces();
}

export async function submitSignIn() {
  const { homeserver, userId, password } = s.signInForm.value;
  try {
    const snap = await host.signIn(homeserver, userId, password);
    await applySnapshot(snap);
    readConnectionState();
  } catch (failure) {
    s.signInForm.value = { ...s.signInForm.value, password: '' };
    try {
      await applySnapshot(await host.bootstrap());
    } catch {
      // The sign-in failure is the one the user needs to see.
    }
    throw failure;
  }
  s.signInForm.value = { ...s.signInForm.value, password: '' };
}

export async function retrySavedAccount() {
  await applySnapshot(await host.bootstrap(true));
  readConnectionState();
}

// Sign-out and the leftovers of a closed account.
export async function signOut() {
  if (guardSettingsLeave(() => signOut().catch((f) => setStatus(errorText(f))), true)) return;
  await saveCurrentDraft();
  stopTyping();
  const fresh = await host.disconnectAccount(s.snapshot.value.epoch);
  closeDialog(true);
  s.rooms.value = [];
  s.items.value = [];
  s.openRoom.value = null;
  s.members.value = { open: false, loading: false, error: '', list: [], find: '', limit: 80 };
  s.invitations.value = [];
  s.spaces.value = [];
  s.draft.value = s.emptyDraft();
  s.view.value = 'chat';
  await applySnapshot(fresh);
}
