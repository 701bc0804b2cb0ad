// A timeline notice split into the program's own words and the outside texts set in them (names, room names,
// server-given values), so each outside text can stand isolated: its direction controls then cannot reorder
// the words around it. DOM-free. Each part is {text, outside}.

// The part of a user ID after its leading at signs and before the first colon.
export function userLocalpart(userId) {
  const rest = String(userId ?? '').replace(/^@+/u, '');
  const colon = rest.indexOf(':');
  return colon < 0 ? rest : rest.slice(0, colon);
}

// The phrase a membership line ends with when it is not a renaming.
function membershipPhrase(membership, previous) {
  switch (membership) {
    case 'ban':
      return ' was banned';
    case 'join':
      return previous === 'join' ? ' updated their profile' : ' joined the room';
    case 'leave':
      return previous === 'ban' ? ' was unbanned' : ' left the room';
    case 'knock':
      return ' knocked';
    case 'invite':
      return ' was invited';
    default:
      return ' membership changed';
  }
}

const RENAMED = ' is now known as ';
// Room settings whose line is a lead followed by the new value itself.
const VALUE_LINES = new Set(['m.room.name', 'm.room.join_rules', 'm.room.guest_access', 'm.room.history_visibility']);

const own = (text) => ({ text, outside: false });
const outside = (text) => ({ text, outside: true });

function memberParts(body, content) {
  const phrase = membershipPhrase(content.membership, content.previousMembership);
  // The line's own phrase is read first: a name made to look like a renaming then stays inside its isolate
  // and never takes the program's phrase in with it.
  if (body.endsWith(phrase) && body.length > phrase.length) return [outside(body.slice(0, -phrase.length)), own(phrase)];
  const unchanged = content.membership === (content.previousMembership ?? 'unknown');
  const localpart = userLocalpart(content.userId);
  if (unchanged && body.startsWith(localpart + RENAMED)) {
    return [outside(localpart), own(RENAMED), outside(body.slice(localpart.length + RENAMED.length))].filter((p) => p.text);
  }
  return [outside(body)];
}

function roomStateParts(body, content) {
  const value = content.newValue;
  if (VALUE_LINES.has(content.eventType) && typeof value === 'string' && value && body.length > value.length && body.endsWith(value)) {
    return [own(body.slice(0, -value.length)), outside(value)];
  }
  // An upgrade's line is the old room's own text.
  if (content.eventType === 'm.room.tombstone') return body ? [outside(body)] : [];
  return body ? [own(body)] : [];
}

// The parts of a "member" or "roomState" content's line, in reading order.
export function noticeParts(content) {
  const body = typeof content?.body === 'string' ? content.body : '';
  if (content?.kind === 'member') return body ? memberParts(body, content) : [];
  return roomStateParts(body, content ?? {});
}
