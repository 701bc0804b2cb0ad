// The joined spaces, the choice of the space the sidebar shows, and a walk through a space's rooms
// level by level. Joining is always one press on a room's own button; a finished join is remembered,
// so pressing again only retries opening the room.
import { useRef, useState } from 'preact/hooks';
import { boundCommandCaller, errorText } from '../../host/index.js';
import { isMxcUri } from '../../lib/mxc.js';
import { Avatar } from '../Avatar.jsx';

// The entries of a hierarchy page that name a room, minus the explored space and those already shown.
export function newLevelRooms(shown, answerRooms, spaceId) {
  const seen = new Set(shown.map((room) => room.room_id));
  seen.add(spaceId);
  const added = [];
  for (const room of Array.isArray(answerRooms) ? answerRooms : []) {
    if (typeof room?.room_id !== 'string' || seen.has(room.room_id)) continue;
    seen.add(room.room_id);
    added.push(room);
  }
  return added;
}

const text = (value) => (typeof value === 'string' && value ? value : '');
const memberCount = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : 0);
const picture = (uri) => (isMxcUri(uri) ? uri : null);
const entryName = (room) => text(room.name) || room.room_id;

export function SpacesBrowser({ spaces = [], rooms = [], onselect, onjoined }) {
  const call = useRef(null);
  if (!call.current) call.current = boundCommandCaller();
  const [trail, setTrail] = useState([]);
  const [level, setLevel] = useState({ rooms: [], next: null });
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState('');
  const [lastJoined, setLastJoined] = useState(null);
  const lastJoinedRef = useRef(null);
  const requests = useRef(0);
  const trailRef = useRef([]);
  const levelRef = useRef(level);

  const setBusy = (value) => {
    busyRef.current = value;
    setBusyState(value);
  };
  const changeTrail = (next) => {
    trailRef.current = next;
    setTrail(next);
  };
  const changeLevel = (next) => {
    levelRef.current = next;
    setLevel(next);
  };

  async function loadSpaceLevel(spaceId, name, more = false) {
    const request = ++requests.current;
    setBusy(true);
    setError('');
    try {
      const answer = await call.current('spaceHierarchy', { roomId: spaceId, from: more ? levelRef.current.next : null });
      if (request !== requests.current) return;
      const shown = more ? levelRef.current.rooms : [];
      if (!more && trailRef.current.at(-1)?.id !== spaceId) changeTrail([...trailRef.current, { id: spaceId, name }]);
      const next = typeof answer?.next === 'string' && answer.next ? answer.next : null;
      changeLevel({ rooms: [...shown, ...newLevelRooms(shown, answer?.rooms, spaceId)], next });
    } catch (failure) {
      if (request === requests.current) setError(errorText(failure));
    } finally {
      if (request === requests.current) setBusy(false);
    }
  }

  async function joinSpaceRoom(roomId) {
    if (busyRef.current) return;
    setBusy(true);
    setError('');
    try {
      if (lastJoinedRef.current !== roomId) {
        const answer = await call.current('joinRoom', { roomId, via: [] });
        lastJoinedRef.current = answer?.roomId ?? null;
        setLastJoined(lastJoinedRef.current);
      }
      await onjoined(lastJoinedRef.current);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  function openJoined(roomId) {
    setError('');
    Promise.resolve()
      .then(() => onjoined(roomId))
      .catch((failure) => setError(errorText(failure)));
  }

  // Leaving a level drops any answer still on its way, so nothing is loading any more.
  function backToSpaces() {
    requests.current += 1;
    changeTrail([]);
    changeLevel({ rooms: [], next: null });
    setBusy(false);
  }

  function goToTrailEntry(index) {
    const entry = trailRef.current[index];
    changeTrail(trailRef.current.slice(0, index + 1));
    loadSpaceLevel(entry.id, entry.name);
  }

  const current = trail.at(-1);
  const joinedIds = new Set(rooms.map((room) => room.id));
  return (
    <div class="spaces-browser">
      <button type="button" class="list-button" disabled={busy} onClick={() => onselect(null)}>
        All conversations
      </button>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {!current && (
        <>
          <h3>Your Spaces</h3>
          {spaces.length === 0 && <p class="muted">Joined Matrix Spaces will appear here. You can join a Space through its Matrix address.</p>}
          {spaces.map((space) => (
            <div class="space-row" key={space.id}>
              <Avatar name={space.name} identity={space.id} uri={picture(space.avatarMxcUri)} />
              <div class="space-text">
                <strong>{space.name}</strong>
                <small>{`${Array.isArray(space.children) ? space.children.length : 0} direct children`}</small>
              </div>
              <button type="button" disabled={busy} onClick={() => onselect(space.id)}>
                Show chats
              </button>
              <button type="button" disabled={busy} onClick={() => loadSpaceLevel(space.id, space.name)}>
                Explore
              </button>
            </div>
          ))}
        </>
      )}
      {current && (
        <>
          <div class="inline-actions">
            <button type="button" disabled={busy} onClick={backToSpaces}>
              ← Your Spaces
            </button>
            {trail.map((entry, index) => (
              <button type="button" key={`${index}:${entry.id}`} disabled={busy} onClick={() => goToTrailEntry(index)}>
                {entry.name}
              </button>
            ))}
          </div>
          <h3>{current.name}</h3>
          <div class="space-rooms">
            {level.rooms.map((room) => (
              <div class="space-row" key={room.room_id}>
                <Avatar name={entryName(room)} identity={room.room_id} uri={picture(room.avatar_url)} />
                <div class="space-text">
                  <strong>{entryName(room)}</strong>
                  {text(room.topic) && <small>{room.topic}</small>}
                  <small>{`${memberCount(room.num_joined_members)} members`}</small>
                </div>
                {room.room_type === 'm.space' ? (
                  <button type="button" disabled={busy} onClick={() => loadSpaceLevel(room.room_id, entryName(room))}>
                    Explore
                  </button>
                ) : joinedIds.has(room.room_id) ? (
                  <button type="button" disabled={busy} onClick={() => openJoined(room.room_id)}>
                    Open
                  </button>
                ) : (
                  <button type="button" disabled={busy} onClick={() => joinSpaceRoom(room.room_id)}>
                    {lastJoined === room.room_id ? 'Open joined room' : 'Join room'}
                  </button>
                )}
              </div>
            ))}
          </div>
          {level.next && (
            <button type="button" disabled={busy} onClick={() => loadSpaceLevel(current.id, current.name, true)}>
              Load more
            </button>
          )}
        </>
      )}
      {busy && (
        <p class="muted" role="status">
          Loading Space…
        </p>
      )}
    </div>
  );
}
