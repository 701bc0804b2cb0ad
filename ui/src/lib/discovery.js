// The discovery page's pure parts: the catalog request built from the form, the date bounds, and what
// each result card shows. No DOM here, so the node runner tests them directly.

export const SEARCH_PAGE = 200;

function localMidnight(date, dayOffset = 0) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date ?? '');
  if (!match) return null;
  // The Date constructor does the calendar arithmetic: month ends, leap days, daylight-saving changes.
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]) + dayOffset).getTime();
}

// The local midnight that starts the given date, or null for an empty one.
export function fromDateToMillis(date) {
  return date ? localMidnight(date) : null;
}

// The local midnight that starts the day after the given date, so the window covers the date whole.
export function untilDateToMillis(date) {
  return date ? localMidnight(date, 1) : null;
}

// Both dates set and the first after the second: the request would match nothing.
export function datesOutOfOrder(from, through) {
  return Boolean(from && through && from > through);
}

export function buildCatalogQuery(form, mode, room, offset) {
  return {
    query: form.query,
    roomId: mode === 'library' ? room?.id ?? null : form.conversation || null,
    senderId: form.sender || null,
    from: fromDateToMillis(form.from),
    until: untilDateToMillis(form.through),
    kind: form.kind,
    sort: form.order,
    offset,
  };
}

// A library item carries its message; the other results are their own record.
export function resultRecord(result) {
  return result?.message ?? result;
}

export function roomLabel(result, rooms) {
  const record = resultRecord(result);
  if (result?.roomName) return result.roomName;
  const listed = rooms.find((r) => r.id === record?.roomId);
  return listed?.name ?? record?.roomId ?? '';
}

export function cardSource(result, rooms) {
  const record = resultRecord(result);
  const who = record?.senderId ?? result?.senderName ?? '';
  return `${roomLabel(result, rooms)} · ${who}`;
}

export function cardHeading(result) {
  return result?.description || result?.title || result?.body || 'Bookmarked message';
}

export function cardTime(result) {
  const record = resultRecord(result);
  return record?.timestampUnixMs ?? result?.messageTimestamp ?? result?.savedAt ?? null;
}

export function cardKey(result, mode, index) {
  const record = resultRecord(result);
  return mode === 'library' ? `${record?.eventId}:${index}` : `${record?.eventId}:${record?.roomId}`;
}

export function thumbnailGlyph(kind) {
  return kind === 'videos' ? '▷' : '▧';
}

export function indexStatus(complete, needsKeys) {
  const text = complete ? 'Available room history indexed.' : 'Results include history indexed on this device.';
  return needsKeys ? `${text} Some messages still require recovery keys.` : text;
}
