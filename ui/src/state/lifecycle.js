// Start and tear-down of the page, the host events and the quit handshake.
import * as host from '../host/index.js';
import { callCommand, errorText, listen } from '../host/index.js';
import * as s from './store.js';
import { applyCustomImageUpdates } from './media.js';
import { applyCosmeticUpdates } from './cosmetics.js';
import { setStatus } from './status.js';
import { openDialog } from './dialogs.js';
import { replaceRooms, refreshInvitationsAndSpaces } from './rooms.js';
import { storeReaderProfiles, refreshTimeline, markReadIfVisible } from './timeline.js';
import { addStagedAttachments, saveCurrentDraft, stopTyping, cancelDraftTimers } from './composer.js';
import { openRoom } from './navigation.js';
import { applySnapshot, readConnectionState, showConnectionEvent } from './account.js';
import { hideHoverProfile } from './profileCard.js';
import { localPart } from '../lib/format.js';

// The core's answer to an account command while no account is signed in.
const NO_ACCOUNT_TEXT = 'Restore or sign in first';

let refreshTimer = null;
let typingTimer = null;

export function handleMatrixEvents(payload) {
  if (!payload || payload.epoch !== s.snapshot.value.epoch) return;
  const own = s.snapshot.value.account?.userId;
  let refresh = false;
  for (const event of Array.isArray(payload.events) ? payload.events : []) {
    applyCustomImageUpdates(event);
    applyCosmeticUpdates(event);
    for (const update of event.presenceUpdates ?? []) {
      if (s.rooms.value.some((r) => r.directUserId === update.userId)) {
        s.rooms.value = s.rooms.value.map((r) => (r.directUserId === update.userId ? { ...r, presence: update.presence } : r));
      }
      if (s.members.value.list.some((m) => m.userId === update.userId)) {
        s.members.value = {
          ...s.members.value,
          list: s.members.value.list.map((m) => (m.userId === update.userId ? { ...m, presence: update.presence } : m)),
        };
      }
    }
    let receiptsChanged = false;
    const receipts = new Map(s.receipts.value);
    for (const r of event.receiptUpdates ?? []) {
      if (r.userId === own || (r.threadId != null && r.threadId !== 'main')) continue;
      const key = `${r.roomId}|${r.userId}`;
      const stored = receipts.get(key);
      if (!stored || (r.timestamp ?? 0) >= (stored.timestamp ?? 0)) {
        receipts.set(key, r);
        receiptsChanged = true;
      }
    }
    if (receiptsChanged) s.receipts.value = receipts;
    const room = s.openRoom.value;
    if (room) {
      const missing = [];
      for (const r of s.receipts.value.values()) {
        if (r.roomId === room.id && !s.readerProfiles.value.has(r.userId) && !missing.includes(r.userId)) missing.push(r.userId);
      }
      if (missing.length) {
        callCommand('receiptProfiles', { roomId: room.id, userIds: missing.slice(0, 8), requestId: s.pageRequestId }).then(
          storeReaderProfiles,
          () => {},
        );
      }
    }
    const late = (event.readerProfileUpdates ?? []).filter((u) => u.requestId === s.pageRequestId).map((u) => u.member);
    storeReaderProfiles(late);
    switch (event.kind) {
      case 'syncOk':
        showConnectionEvent('Connected');
        break;
      case 'syncError':
        showConnectionEvent('Reconnecting');
        s.typingNames.value = [];
        break;
      case 'syncStopped':
        showConnectionEvent('Disconnected');
        break;
      case 'storageError':
        setStatus(event.error ?? '');
        break;
      case 'invitationList':
        s.invitations.value = Array.isArray(event.rooms) ? event.rooms : [];
        break;
      case 'roomSummaries':
        replaceRooms(event.rooms);
        break;
      default:
    }
    if (event.roomListChanged === true) refreshInvitationsAndSpaces();
    const openId = s.openRoom.value?.id;
    if (
      openId &&
      ((event.historyUpdates ?? []).some((u) => u.roomId === openId) ||
        (event.receiptUpdates ?? []).some((u) => u.roomId === openId) ||
        (event.timelineRoomIds ?? []).includes(openId))
    ) {
      refresh = true;
    }
    for (const t of event.typingUpdates ?? []) {
      if (t.roomId !== openId) continue;
      clearTimeout(typingTimer);
      typingTimer = setTimeout(() => (s.typingNames.value = []), 30000);
      s.typingNames.value = (t.userIds ?? [])
        .filter((id) => id !== own)
        .map((id) => s.members.value.list.find((m) => m.userId === id)?.displayName || localPart(id));
    }
  }
  if (refresh) {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(() => {
      if (s.snapshot.value.account) refreshTimeline().catch((failure) => setStatus(errorText(failure)));
    }, 180);
  }
}

export async function handleNotificationOpen(payload) {
  const roomId = payload?.roomId;
  const room = s.rooms.value.find((r) => r.id === roomId);
  if (room) {
    await openRoom(room, payload.eventId ?? null);
    return;
  }
  if (!roomId) return;
  await refreshInvitationsAndSpaces();
  const invitation = s.invitations.value.find((i) => i.id === roomId);
  if (invitation) openDialog('invitation', invitation);
}

// Quit.

export async function startQuit() {
  if (s.quitting.value) return;
  if (s.settingsBusy.value) {
    s.quitStatus.value = 'Wait for the settings action to finish, then quit.';
    return;
  }
  if (s.settingsDirty.value) {
    openDialog('quit-settings');
    return;
  }
  s.quitting.value = true;
  s.quitStatus.value = 'Saving and quitting…';
  try {
    await host.requestQuit();
  } catch (failure) {
    s.quitting.value = false;
    s.status.value = s.quitStatus.value = errorText(failure);
  }
}

export async function handlePrepareQuit(payload) {
  const nonce = payload?.nonce;
  s.quitting.value = true;
  s.quitStatus.value = 'Saving drafts…';
  if (s.settingsDirty.value && !s.settingsBusy.value) {
    await host.finishQuit(nonce, true).catch(() => {});
    s.quitting.value = false;
    s.quitStatus.value = 'Review your unsaved settings before quitting.';
    openDialog('quit-settings');
    return;
  }
  try {
    if (s.settingsBusy.value || s.dialogBusy.value) throw new Error('Wait for the current action to finish, then quit.');
    try {
      await saveCurrentDraft();
    } catch (failure) {
      // The account was signed out behind this view: no vault is open that the draft could go
      // to, and nothing of an account is left for the quit to lose, so it goes on.
      if (errorText(failure) !== NO_ACCOUNT_TEXT) throw failure;
    }
    s.quitStatus.value = 'Saving account data…';
    await host.finishQuit(nonce, false);
  } catch (failure) {
    s.quitting.value = false;
    s.status.value = s.quitStatus.value = errorText(failure);
    await host.finishQuit(nonce, true).catch(() => {});
  }
}

function handleStorageError(text) {
  setStatus(errorText(text));
  if (s.quitting.value) {
    s.quitting.value = false;
    s.quitStatus.value = errorText(text);
  }
}

// Start of the page; gives the tear-down.
export function startPage() {
  let torn = false;
  const endings = [];
  const keep = (promise) =>
    promise.then((end) => {
      if (torn) end();
      else endings.push(end);
    });
  const onRejection = (event) => {
    event.preventDefault();
    setStatus(errorText(event.reason));
  };
  const onFocus = () => {
    readConnectionState();
    markReadIfVisible().catch((failure) => setStatus(errorText(failure)));
  };
  const onBlur = () => {
    stopTyping();
    hideHoverProfile();
  };
  window.addEventListener('unhandledrejection', onRejection);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  (async () => {
    const snap = await host.bootstrap();
    await applySnapshot(snap);
    await keep(listen('matrix-events', handleMatrixEvents));
    // What the sync said before the page listened is in the core's state, not in an event to come.
    if (s.snapshot.value.account) readConnectionState();
    await keep(listen('prepare-quit', (p) => handlePrepareQuit(p)));
    await keep(
      listen('attachments-staged', (p) =>
        addStagedAttachments(p?.roomId, p?.attachments, p?.epoch).catch((f) => setStatus(errorText(f))),
      ),
    );
    await keep(listen('storage-error', handleStorageError));
    await keep(listen('notification-error', (text) => setStatus(errorText(text))));
    await keep(listen('notification-open', (p) => handleNotificationOpen(p).catch((f) => setStatus(errorText(f)))));
  })().catch((failure) => {
    setStatus(errorText(failure));
  });
  return () => {
    torn = true;
    for (const end of endings) end();
    clearTimeout(refreshTimer);
    cancelDraftTimers();
    stopTyping();
    window.removeEventListener('unhandledrejection', onRejection);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
  };
}
