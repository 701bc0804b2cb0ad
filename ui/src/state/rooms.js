// The room list, invitations and spaces, and the sidebar's stored state.
import { callCommand, errorText, accessConfiguration } from '../host/index.js';
import * as s from './store.js';
import { toggledList } from '../lib/rooms.js';
import { setStatus } from './status.js';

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

// The room list comes from two roads: answers to `rooms` and the "roomSummaries" events. Each is
// read from the store at its own moment, so the last to arrive is not always the last read. A `rooms`
// answer read before a leave was recorded can arrive after the event that already dropped the room,
// and would bring the room back until the next change. Every store change sends its own event
// after it is recorded, so a list that arrived after a request went out is never older than what
// the request missed: that request's answer is dropped, as is one overtaken by a later request.
let listChange = 0;

export function replaceRooms(list) {
  listChange++;
  s.rooms.value = Array.isArray(list) ? list : [];
  const open = s.openRoom.value;
  if (open) s.openRoom.value = s.rooms.value.find((r) => r.id === open.id) ?? null;
}

export async function refreshRooms() {
  const epoch = s.snapshot.value.epoch;
  const change = ++listChange;
  const list = await callCommand('rooms', {});
  if (s.snapshot.value.epoch === epoch && change === listChange) replaceRooms(list);
}

export async function refreshInvitationsAndSpaces() {
  const epoch = s.snapshot.value.epoch;
  const [inv, sp] = await Promise.allSettled([callCommand('invitations', {}), callCommand('spaces', {})]);
  if (s.snapshot.value.epoch !== epoch) return;
  if (inv.status === 'fulfilled' && Array.isArray(inv.value)) s.invitations.value = inv.value;
  if (sp.status === 'fulfilled' && Array.isArray(sp.value)) s.spaces.value = sp.value;
}
