// Room list sections, sorting, filtering and keyboard navigation. DOM-free.

const lower = (text) => String(text ?? '').toLocaleLowerCase();

export function filterBySpace(rooms, spaces, spaceId) {
  if (!spaceId) return rooms;
  const space = spaces.find((s) => s.id === spaceId);
  const children = new Set(space?.children ?? []);
  return rooms.filter((r) => children.has(r.id));
}

export function sortRooms(rooms, order) {
  const indexed = rooms.map((room, index) => ({ room, index }));
  const collator = new Intl.Collator();
  indexed.sort((a, b) => {
    const d =
      order === 'name'
        ? collator.compare(a.room.name ?? '', b.room.name ?? '')
        : (b.room.lastMessageUnixMs ?? 0) - (a.room.lastMessageUnixMs ?? 0);
    return d || a.index - b.index;
  });
  return indexed.map((e) => e.room);
}

export function roomSections(rooms, favourites, findText, unreadOnly) {
  const needle = lower(findText);
  const favourite = new Set(favourites);
  const kept = rooms.filter((r) => lower(r.name).includes(needle) && (!unreadOnly || (r.unreadCount ?? 0) > 0));
  return [
    { name: 'Favourites', rooms: kept.filter((r) => favourite.has(r.id)) },
    { name: 'People', rooms: kept.filter((r) => !favourite.has(r.id) && r.kind === 1) },
    { name: 'Rooms', rooms: kept.filter((r) => !favourite.has(r.id) && r.kind !== 1) },
  ];
}

// The room that Alt+Up/Down (with `unread`, Alt+Shift) opens, or null.
export function adjacentRoom(sections, openRoomId, direction, unread) {
  const list = sections.flatMap((s) => s.rooms).filter((r) => !unread || (r.unreadCount ?? 0) > 0);
  if (!list.length) return null;
  const index = list.findIndex((r) => r.id === openRoomId);
  if (index < 0) return direction < 0 ? list[list.length - 1] : list[0];
  return list[(index + direction + list.length) % list.length];
}

export function switcherResults(rooms, findText) {
  const needle = lower(findText);
  return rooms.filter((r) => lower(r.name).includes(needle)).slice(0, 40);
}

export function toggledList(list, value) {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}
