// Grouping, continuation, unread marker and merging of timeline pages. DOM-free.
import { sameLocalDay } from './format.js';

const kindOf = (item) => item?.content?.kind;

export function groupTimelineItems(items) {
  const byId = new Map();
  for (const item of items) {
    if (byId.has(item.eventId)) byId.delete(item.eventId);
    byId.set(item.eventId, item);
  }
  // Keep the position of the last occurrence, then a stable sort by time.
  const unique = [...byId.values()];
  const sorted = unique
    .map((item, index) => ({ item, index }))
    .sort((a, b) => (a.item.timestampUnixMs ?? 0) - (b.item.timestampUnixMs ?? 0) || a.index - b.index)
    .map((e) => e.item);
  const groups = [];
  for (const item of sorted) {
    const group = groups[groups.length - 1];
    const last = group?.[group.length - 1];
    if (
      last &&
      item.visualGroupId &&
      last.visualGroupId === item.visualGroupId &&
      last.senderId === item.senderId &&
      kindOf(last) === 'media' &&
      kindOf(item) === 'media'
    ) {
      group.push(item);
    } else {
      groups.push([item]);
    }
  }
  return groups;
}

export function isContinuation(previous, item) {
  if (!previous) return false;
  if (previous.senderId !== item.senderId || previous.roomId !== item.roomId) return false;
  if (item.replyToEventId) return false;
  const gap = (item.timestampUnixMs ?? 0) - (previous.timestampUnixMs ?? 0);
  if (gap < 0 || gap > 60000) return false;
  const quiet = (k) => k === 'notice' || k === 'unsupported';
  return !quiet(kindOf(previous)) && !quiet(kindOf(item));
}

// What stands before each group: {group, continuation, dateDivider, unreadDivider}.
export function layoutGroups(groups, unreadMarker) {
  return groups.map((group, index) => {
    const previousGroup = groups[index - 1];
    const first = group[0];
    const holdsMarker = unreadMarker != null && group.some((i) => i.eventId === unreadMarker);
    const continuation =
      first.eventId !== unreadMarker && isContinuation(previousGroup?.[previousGroup.length - 1], first);
    const dateDivider = !previousGroup || !sameLocalDay(previousGroup[0].timestampUnixMs, first.timestampUnixMs);
    return { group, continuation, dateDivider, unreadDivider: holdsMarker };
  });
}

// The first event the user has not read, from the page's events and the read state. The user's own name
// and picture changes are not news to them: the marker passes over them, and none stands when only they follow.
export function unreadMarkerFor(events, readEventId, unreadCount, ownUserId = '') {
  const index = events.findIndex((e) => e.eventId === readEventId);
  if (index < 0 && !(unreadCount > 0)) return null;
  let first = index + 1;
  while (first < events.length && ownUserId && ownProfileChange(events[first], ownUserId)) first++;
  return events[first]?.eventId ?? null;
}

function ownProfileChange(event, ownUserId) {
  return event.senderId === ownUserId && event.content?.kind === 'member' && event.content?.userId === ownUserId;
}

// An older page placed before the shown items, without repeats, cut to the oldest 500. An event in
// both stands where the new page puts it but keeps the version already shown, which may be newer.
export function mergeOlderPage(page, shown) {
  const shownById = new Map(shown.map((item) => [item.eventId, item]));
  const seen = new Set();
  const merged = [];
  for (const item of [...page, ...shown]) {
    if (seen.has(item.eventId)) continue;
    seen.add(item.eventId);
    merged.push(shownById.get(item.eventId) ?? item);
  }
  return merged.slice(0, 500);
}

// Whether the items reach the room's beginning: its creation event is shown (never an encrypted one,
// whose type the sender chose). Nothing older can then be loaded, whatever cursor the server gave.
export function holdsRoomStart(items) {
  return items.some((i) => !i.isEncrypted && i.content?.kind === 'unsupported' && i.content?.eventType === 'm.room.create');
}
