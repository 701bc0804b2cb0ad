// What the application root does: snapshots, views, the room list, the timeline and the read report.
import * as host from '../host/index.js';
import { callCommand, errorText, accessConfiguration } from '../host/index.js';
import * as s from './store.js';
import { unreadMarkerFor, mergeOlderPage } from '../lib/timeline.js';
import { toggledList } from '../lib/rooms.js';
import { resetCustomImages, clearReplyPreviews } from './media.js';
import { saveCurrentDraft, stopTyping, endEdit } from './composer.js';
import { closeContextMenu, closeDialog } from './dialogs.js';

export const UI_PREFERENCES_FILE = 'ui-preferences.json';

export const afterRedraw = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

export function setStatus(text) {
  s.status.value = text;
}

export async function runAction(action) {
  if (s.busy.value) return;
  s.busy.value = true;
  s.status.value = '';
  try {
    await action();
  } catch (failure) {
    s.status.value = errorText(failure);
  } finally {
    s.busy.value = false;
  }
}

// The timeline box and the scroll memory of the chat view; set by the timeline component.
export const timelineDom = { box: null, anchor: null, savedScroll: null, restorePending: false };

export async function applySnapshot(snapshot) {
  resetCustomImages();
  clearReplyPreviews();
  s.receipts.value = new Map();
  s.readerProfiles.value = new Map();
  // The epoch first: storing the snapshot wakes the view report, which must already carry it.
  host.setAccountEpoch(snapshot.epoch);
  s.snapshot.value = snapshot;
  s.status.value = snapshot.restoreError ?? '';
  if (!snapshot.account) return;
  const preferences = (await accessConfiguration(UI_PREFERENCES_FILE)) ?? {};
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

export function sidebarFileName() {
  return s.snapshot.value.sidebarName || 'sidebar-ui.json';
}

let sidebarWrites = Promise.resolve();

export function saveSidebarState() {
  const name = sidebarFileName();
  const write = sidebarWrites.then(async () => {
    const current = (await accessConfiguration(name)) ?? {};
    const merged = {
      ...(current && typeof current === 'object' && !Array.isArray(current) ? current : {}),
      favouriteRoomIds: s.favourites.value,
      collapsedSections: s.collapsedSections.value,
      navigationExpanded: s.sidebarExpanded.value,
    };
    await accessConfiguration(name, merged);
  });
  sidebarWrites = write.catch(() => {});
  return write.catch((failure) => {
    setStatus(errorText(failure));
    throw failure;
  });
}

let favouriteChange = 0;

export async function toggleFavourite(room) {
  const before = s.favourites.value;
  const change = ++favouriteChange;
  s.favourites.value = toggledList(before, room.id);
  try {
    await saveSidebarState();
  } catch (failure) {
    if (change === favouriteChange) s.favourites.value = before;
    throw failure;
  }
}

export function toggleSection(name) {
  s.collapsedSections.value = toggledList(s.collapsedSections.value, name);
  saveSidebarState().catch(() => {});
}

export function replaceRooms(list) {
  s.rooms.value = Array.isArray(list) ? list : [];
  const open = s.openRoom.value;
  if (open) s.openRoom.value = s.rooms.value.find((r) => r.id === open.id) ?? null;
}

export async function refreshRooms() {
  const epoch = s.snapshot.value.epoch;
  const list = await callCommand('rooms', {});
  if (s.snapshot.value.epoch === epoch) replaceRooms(list);
}

export async function refreshInvitationsAndSpaces() {
  const epoch = s.snapshot.value.epoch;
  const [inv, sp] = await Promise.allSettled([callCommand('invitations', {}), callCommand('spaces', {})]);
  if (s.snapshot.value.epoch !== epoch) return;
  if (inv.status === 'fulfilled' && Array.isArray(inv.value)) s.invitations.value = inv.value;
  if (sp.status === 'fulfilled' && Array.isArray(sp.value)) s.spaces.value = sp.value;
}

const SETTINGS_VIEWS = new Set(['settings', 'profile', 'health']);

// Holds a navigation away from the settings views while they are busy or dirty.
export function guardSettingsLeave(continuation, force = false) {
  if (!SETTINGS_VIEWS.has(s.view.value)) return false;
  if (s.settingsBusy.value && !force) {
    setStatus('Wait for the settings action to finish before leaving.');
    return true;
  }
  if (s.settingsDirty.value) {
    pendingNavigation = continuation;
    openDialogKey('leave-settings');
    return true;
  }
  return false;
}

export let pendingNavigation = null;
export function takePendingNavigation() {
  const next = pendingNavigation;
  pendingNavigation = null;
  return next;
}

let openDialogKey = () => {};
export function setDialogOpener(opener) {
  openDialogKey = opener;
}

export function closeTransient() {
  s.overlayOpen.value = false;
  s.toolsOpen.value = false;
}

export async function switchView(next) {
  if (next !== s.view.value && guardSettingsLeave(() => switchView(next))) return;
  const box = timelineDom.box;
  if (s.view.value === 'chat' && next !== 'chat' && box) {
    timelineDom.savedScroll = box.scrollTop;
    timelineDom.anchor = captureScrollAnchor(box);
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

export function captureScrollAnchor(box) {
  const top = box.getBoundingClientRect().top;
  const bottom = box.getBoundingClientRect().bottom;
  for (const element of box.querySelectorAll('.message[id]')) {
    const rect = element.getBoundingClientRect();
    if (rect.bottom > top && rect.top < bottom) return { id: element.id, offset: rect.top - top };
  }
  return null;
}

export function restoreScrollAnchor(box, anchor) {
  const element = anchor && document.getElementById(anchor.id);
  if (!element || !box.contains(element)) return true;
  const delta = element.getBoundingClientRect().top - box.getBoundingClientRect().top - anchor.offset;
  box.scrollTop += delta;
  const after = element.getBoundingClientRect().top - box.getBoundingClientRect().top - anchor.offset;
  return Math.abs(after) < 1;
}

// Timeline.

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
  const moved = () => open !== s.counters.open || request !== s.counters.request;
  try {
    const page = await callCommand('timelinePage', { roomId: room.id, limit: 50, eventId: eventId ?? null });
    if (moved()) return;
    const events = Array.isArray(page?.events) ? page.events : [];
    s.nextCursor.value = page?.next ?? null;
    let readState = null;
    try {
      readState = await callCommand('readState', { roomId: room.id, eventIds: events.slice(-100).map((e) => e.eventId) });
    } catch {
      readState = null;
    }
    if (moved()) return;
    if (readState) {
      const readers = Array.isArray(readState.readers) ? readState.readers : [];
      const userIds = [...new Set(readers.map((r) => r.userId))];
      if (userIds.length) {
        callCommand('receiptProfiles', { roomId: room.id, userIds: userIds.slice(0, 8), requestId: s.pageRequestId }).then(
          (profiles) => {
            if (open === s.counters.open) storeReaderProfiles(profiles);
          },
          () => {},
        );
      }
      const map = new Map(s.receipts.value);
      for (const reader of readers) map.set(`${reader.roomId ?? room.id}|${reader.userId}`, { ...reader, roomId: reader.roomId ?? room.id });
      s.receipts.value = map;
      s.unreadMarker.value = unreadMarkerFor(events, readState.readEventId, room.unreadCount ?? 0);
    }
    s.items.value = events;
    await afterRedraw();
    if (open !== s.counters.open) return;
    const box = timelineDom.box;
    if (box) {
      if (!eventId) box.scrollTop = 0;
      else {
        const element = document.getElementById(`event-${eventId}`);
        if (element) {
          timelineDom.pending = { id: element.id, offset: (box.clientHeight - element.offsetHeight) / 2 };
          if (restoreScrollAnchor(box, timelineDom.pending)) timelineDom.pending = null;
        }
      }
    }
    await markReadIfVisible();
  } catch (failure) {
    if (open === s.counters.open) setStatus(errorText(failure));
  } finally {
    if (open === s.counters.open) {
      s.loading.value = false;
      if (refreshDeferred) {
        refreshDeferred = false;
        refreshTimeline().catch((failure) => setStatus(errorText(failure)));
      }
    }
  }
}

export function storeReaderProfiles(profiles) {
  if (!Array.isArray(profiles) || !profiles.length) return;
  const map = new Map(s.readerProfiles.value);
  for (const p of profiles) if (p?.userId) map.set(p.userId, p);
  s.readerProfiles.value = map;
}

let refreshDeferred = false;

export async function refreshTimeline() {
  const room = s.openRoom.value;
  if (!room || s.viewingOlder.value) return;
  if (s.loading.value) {
    refreshDeferred = true;
    return;
  }
  const open = s.counters.open;
  const request = ++s.counters.request;
  const page = await callCommand('timelinePage', { roomId: room.id, limit: 50, from: null });
  if (open !== s.counters.open || request !== s.counters.request || s.openRoom.value?.id !== room.id) return;
  s.nextCursor.value = page?.next ?? null;
  s.items.value = Array.isArray(page?.events) ? page.events : [];
  await afterRedraw();
  if (s.atBottom.value && timelineDom.box) timelineDom.box.scrollTop = 0;
  await markReadIfVisible();
}

export function loadOlder() {
  return runAction(async () => {
    const room = s.openRoom.value;
    const open = s.counters.open;
    const cursor = s.nextCursor.value;
    s.viewingOlder.value = true;
    const page = await callCommand('timelinePage', { roomId: room.id, from: cursor, limit: 50 });
    if (open !== s.counters.open || s.openRoom.value?.id !== room.id) return;
    if ((page?.next ?? null) === cursor) {
      throw new Error('The server repeated its history cursor. Try refreshing the conversation.');
    }
    s.nextCursor.value = page?.next ?? null;
    s.items.value = mergeOlderPage(Array.isArray(page?.events) ? page.events : [], s.items.value);
  });
}

export function backToLatest() {
  s.viewingOlder.value = false;
  s.atBottom.value = true;
  refreshTimeline().catch((failure) => setStatus(errorText(failure)));
}

let lastReadKey = '';

export async function markReadIfVisible() {
  const room = s.openRoom.value;
  const list = s.items.value;
  if (s.view.value !== 'chat' || !room || s.viewingOlder.value || !s.atBottom.value) return;
  if (!document.hasFocus() || document.visibilityState !== 'visible' || !list.length) return;
  const newest = list[list.length - 1];
  const publicReceipts = s.snapshot.value.features?.settings?.publicReceipts;
  const key = [room.id, newest.eventId, String(publicReceipts)].join('|');
  if (key === lastReadKey) return;
  await callCommand('markRead', { roomId: room.id, eventId: newest.eventId });
  lastReadKey = key;
  if (publicReceipts) await callCommand('publicReceipt', { roomId: room.id, eventId: newest.eventId });
}

export async function loadMembers() {
  const room = s.openRoom.value;
  if (!room) return;
  const open = s.counters.open;
  s.members.value = { ...s.members.value, loading: true, error: '', list: [] };
  try {
    const list = await callCommand('members', { roomId: room.id });
    if (open !== s.counters.open || s.openRoom.value?.id !== room.id || !s.members.value.open) return;
    s.members.value = { ...s.members.value, loading: false, list: Array.isArray(list) ? list : [] };
  } catch (failure) {
    if (open !== s.counters.open || !s.members.value.open) return;
    s.members.value = { ...s.members.value, loading: false, error: errorText(failure) };
  }
}

export function toggleMembers() {
  if (s.members.value.open) {
    s.members.value = { ...s.members.value, open: false };
    return;
  }
  s.members.value = { open: true, loading: true, error: '', list: [], find: '', limit: 80 };
  loadMembers();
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
