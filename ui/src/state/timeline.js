// The open room's timeline: its pages, scroll memory, read receipts, the read report and the member list.
import { callCommand, errorText } from '../host/index.js';
import * as s from './store.js';
import { unreadMarkerFor, mergeOlderPage } from '../lib/timeline.js';
import { runAction, setStatus } from './status.js';
import { requestCosmetics } from './cosmetics.js';

export const afterRedraw = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

// The timeline box and the scroll memory of the chat view; set by the timeline component.
export const timelineDom = { box: null, anchor: null, savedScroll: null, restorePending: false };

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

let refreshDeferred = false;

// Whether a page opened at an event already holds the room's newest shown message: then the user is not
// viewing older history. A failed look counts as no.
async function holdsNewestMessage(roomId, events) {
  try {
    const latest = await callCommand('timelinePage', { roomId, limit: 20, from: null });
    const newest = Array.isArray(latest?.events) ? latest.events.at(-1) : null;
    return Boolean(newest) && events.some((e) => e.eventId === newest.eventId);
  } catch {
    return false;
  }
}

// The first page of a room just opened as `open` / `request`; dropped when another room or request came since.
export async function loadOpenedRoom(room, eventId, open, request) {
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
      s.unreadMarker.value = unreadMarkerFor(events, readState.readEventId, room.unreadCount ?? 0, s.snapshot.value?.account?.userId ?? '');
    }
    s.items.value = events;
    requestCosmetics(events.map((e) => e.senderId));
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
    if (eventId && s.viewingOlder.value && (await holdsNewestMessage(room.id, events))) {
      if (moved()) return;
      s.viewingOlder.value = false;
      s.atBottom.value = !timelineDom.box || timelineDom.box.scrollTop >= -50;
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
  requestCosmetics(s.items.value.map((e) => e.senderId));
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
