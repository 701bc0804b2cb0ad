// Moving between views and rooms, held while the settings views have unsaved changes.
import { callCommand, errorText } from '../host/index.js';
import * as s from './store.js';
import { clearReplyPreviews } from './media.js';
import { setStatus } from './status.js';
import { openDialog, closeContextMenu } from './dialogs.js';
import { timelineDom, captureScrollAnchor, loadOpenedRoom } from './timeline.js';
import { saveCurrentDraft, stopTyping, endEdit } from './composer.js';
import { hideHoverProfile } from './profileCard.js';

const SETTINGS_VIEWS = new Set(['settings', 'profile', 'health']);

let pendingNavigation = null;

// Holds a navigation away from the settings views while they are busy or dirty.
export function guardSettingsLeave(continuation, force = false) {
  if (!SETTINGS_VIEWS.has(s.view.value)) return false;
  if (s.settingsBusy.value && !force) {
    setStatus('Wait for the settings action to finish before leaving.');
    return true;
  }
  if (s.settingsDirty.value) {
    pendingNavigation = continuation;
    openDialog('leave-settings');
    return true;
  }
  return false;
}

export function takePendingNavigation() {
  const next = pendingNavigation;
  pendingNavigation = null;
  return next;
}

export function closeTransient() {
  s.overlayOpen.value = false;
  s.toolsOpen.value = false;
  hideHoverProfile();
}

export async function switchView(next) {
  if (next !== s.view.value && guardSettingsLeave(() => switchView(next))) return;
  const box = timelineDom.box;
  if (s.view.value === 'chat' && next !== 'chat' && box) {
    // A chat read at its newest end comes back there: the top message's place would drift from it when the
    // layout changed meanwhile (another interface size), with nothing telling the user.
    const following = s.atBottom.value && !s.viewingOlder.value;
    timelineDom.savedScroll = following ? 0 : box.scrollTop;
    timelineDom.anchor = following ? null : captureScrollAnchor(box);
  }
  closeTransient();
  await saveCurrentDraft();
  stopTyping();
  const leftChat = s.view.value !== 'chat';
  s.view.value = next;
  closeContextMenu();
  s.outboxList.value = [];
  if (next === 'chat' && leftChat) {
    timelineDom.restorePending = true;
  }
  if (next === 'outbox') {
    const fresh = await callCommand('snapshot', {});
    s.snapshot.value = { ...fresh, epoch: s.snapshot.value.epoch };
    s.outboxList.value = Object.values(fresh?.features?.outbox ?? {});
  }
}

export async function openRoom(room, eventId = null) {
  closeTransient();
  if (guardSettingsLeave(() => openRoom(room, eventId))) return;
  try {
    await saveCurrentDraft();
  } catch (failure) {
    setStatus(errorText(failure));
    return;
  }
  stopTyping();
  s.typingNames.value = [];
  clearReplyPreviews();
  s.unreadMarker.value = null;
  const open = ++s.counters.open;
  const request = ++s.counters.request;
  timelineDom.pending = null;
  s.openRoom.value = room;
  s.items.value = [];
  s.loading.value = true;
  s.view.value = 'chat';
  endEdit();
  s.members.value = { ...s.members.value, open: false };
  s.viewingOlder.value = Boolean(eventId);
  s.atBottom.value = !eventId;
  const drafts = s.snapshot.value.features?.drafts ?? {};
  s.draft.value = drafts[room.id] ? structuredClone(drafts[room.id]) : s.emptyDraft();
  await loadOpenedRoom(room, eventId, open, request);
}

// Leaves the settings views for the chat; the page may have changed the profile and the account's data.
export async function closeSettings() {
  if (guardSettingsLeave(() => closeSettings().catch((failure) => setStatus(errorText(failure))))) return;
  await switchView('chat');
  s.settingsSection.value = '';
  callCommand('getProfile', {}).then(
    (profile) => {
      if (profile && typeof profile === 'object') s.ownProfile.value = profile;
    },
    () => {},
  );
  const fresh = await callCommand('snapshot', {});
  s.snapshot.value = { ...fresh, epoch: s.snapshot.value.epoch };
}
