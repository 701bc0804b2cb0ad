// The room editor's frame and its join mode: joining by address, the public directory and the
// creation form. One action runs at a time; a finished join or creation is remembered, so pressing
// again only retries opening the room. Management mode is RoomManagement, on the same frame.
import { useEffect, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, errorText } from '../../host/index.js';
import { Avatar } from '../Avatar.jsx';
import { RoomManagement } from './RoomManagement.jsx';

const MAX_INVITEES = 20;
const SHOWN_SUGGESTIONS = 20;

// Suggestions not yet invited whose JSON text holds the filter, both lower-cased in the user's locale.
export function visibleSuggestions(people, invitees, filter) {
  const wanted = filter.toLocaleLowerCase();
  return people
    .filter((person) => !invitees.includes(person.userId) && JSON.stringify(person).toLocaleLowerCase().includes(wanted))
    .slice(0, SHOWN_SUGGESTIONS);
}

function directoryTitle(room) {
  return room.name || room.canonical_alias || room.room_id;
}

export function RoomEditor({ roomId = '', initialAddress = '', initialVia = [], initialMode = 'join', onbusy = () => {}, onjoined, onclose }) {
  const call = useRef(null);
  if (!call.current) call.current = boundCommandCaller();
  const [tab, setTab] = useState('join');
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [status, setStatus] = useState('');
  const [name, setName] = useState('');
  const [topic, setTopic] = useState('');
  const [address, setAddress] = useState(initialAddress);
  const [isPublic, setPublic] = useState(false);
  const [encrypted, setEncrypted] = useState(true);
  const [invitees, setInvitees] = useState([]);
  const [inviteField, setInviteField] = useState('');
  const [filter, setFilter] = useState('');
  const [suggestions, setSuggestions] = useState({ people: [], partial: false });
  const [query, setQuery] = useState('');
  const [directory, setDirectory] = useState({ rooms: [], next: null });
  const last = useRef({ key: null, roomId: null });

  const setBusy = (value) => {
    busyRef.current = value;
    setBusyState(value);
    onbusy(value);
  };

  async function runEditorAction(work) {
    if (busyRef.current) return;
    setBusy(true);
    setStatus('');
    try {
      await work();
    } catch (failure) {
      setStatus(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  async function loadInviteSuggestions() {
    const answer = await call.current('inviteSuggestions', { roomId: roomId || null });
    setSuggestions({ people: Array.isArray(answer?.people) ? answer.people : [], partial: Boolean(answer?.partial) });
  }

  // The address starts from `initialAddress` in its state; setting it again here would wipe
  // whatever was typed before this effect ran.
  useEffect(() => {
    loadInviteSuggestions().catch((failure) => setStatus(`Suggestions: ${errorText(failure)}`));
  }, []);

  async function joinByAddress(target) {
    const key = `join:${target}`;
    if (key !== last.current.key) {
      const via = target === initialAddress ? initialVia : [];
      const answer = await call.current('joinRoom', { roomId: target, via });
      last.current = { key, roomId: answer?.roomId };
    }
    await onjoined(last.current.roomId);
  }

  async function createRoomFromForm() {
    const request = { name, topic, public: isPublic, encrypted, invites: invitees };
    const key = JSON.stringify(request);
    if (key !== last.current.key) {
      const answer = await call.current('createRoom', request);
      last.current = { key, roomId: answer?.roomId };
    }
    await onjoined(last.current.roomId);
  }

  async function loadDirectoryPage(more) {
    const answer = await call.current('publicDirectory', { query, since: more ? directory.next : null });
    const rooms = (Array.isArray(answer?.rooms) ? answer.rooms : []).filter((room) => typeof room?.room_id === 'string');
    setDirectory((old) => ({ rooms: more ? [...old.rooms, ...rooms] : rooms, next: answer?.next ?? null }));
  }

  function addInvitee(userId) {
    setInvitees((list) => (userId && !list.includes(userId) && list.length < MAX_INVITEES ? [...list, userId] : list));
  }

  // What management mode shares with the frame.
  const editor = {
    roomId, busy, runEditorAction, setStatus, call: call.current, onclose, name, setName, topic, setTopic,
    inviteField, setInviteField, filter, setFilter, suggestions, loadInviteSuggestions,
  };

  const submit = (work) => (event) => {
    event.preventDefault();
    runEditorAction(work);
  };

  return (
    <div class="room-editor">
      {status && (
        <p class="settings-status" role="status">
          {status}
        </p>
      )}
      {initialMode === 'manage' && <RoomManagement editor={editor} />}
      {initialMode === 'join' && (
        <>
          <div class="editor-tabs">
            {[
              ['join', 'Join by address'],
              ['directory', 'Directory'],
              ['create', 'Create room'],
            ].map(([key, label]) => (
              <button type="button" class={tab === key ? 'active' : ''} onClick={() => setTab(key)}>
                {label}
              </button>
            ))}
          </div>
          {tab === 'join' && (
            <form onSubmit={submit(() => joinByAddress(address))}>
              <label>
                Room ID or alias
                <input required placeholder="#room:example.org" value={address} onInput={(e) => setAddress(e.currentTarget.value)} />
              </label>
              <footer>
                <button type="button" disabled={busy} onClick={() => onclose()}>
                  Cancel
                </button>
                <button type="submit" class="primary" disabled={busy}>
                  Join room
                </button>
              </footer>
            </form>
          )}
          {tab === 'directory' && (
            <>
              <form class="search-bar" onSubmit={submit(() => loadDirectoryPage(false))}>
                <input
                  aria-label="Search public rooms"
                  placeholder="Search the server directory"
                  value={query}
                  onInput={(e) => setQuery(e.currentTarget.value)}
                />
                <button type="submit" class="primary" disabled={busy}>
                  Search
                </button>
              </form>
              {directory.rooms.map((room) => (
                <div class="result-card" key={room.room_id}>
                  <h3>{directoryTitle(room)}</h3>
                  <p>{room.topic ?? ''}</p>
                  <button type="button" disabled={busy} onClick={() => runEditorAction(() => joinByAddress(room.room_id))}>
                    Join room
                  </button>
                </div>
              ))}
              {directory.next && (
                <button type="button" disabled={busy} onClick={() => runEditorAction(() => loadDirectoryPage(true))}>
                  More rooms
                </button>
              )}
            </>
          )}
          {tab === 'create' && (
            <form onSubmit={submit(createRoomFromForm)}>
              <label>
                Room name
                <input required maxLength={255} value={name} onInput={(e) => setName(e.currentTarget.value)} />
              </label>
              <label>
                Topic
                <textarea maxLength={4096} value={topic} onInput={(e) => setTopic(e.currentTarget.value)} />
              </label>
              <label class="toggle">
                <input type="checkbox" checked={isPublic} onChange={(e) => setPublic(e.currentTarget.checked)} />
                List as a public room
              </label>
              <label class="toggle">
                <input type="checkbox" checked={encrypted} onChange={(e) => setEncrypted(e.currentTarget.checked)} />
                Encrypt messages
              </label>
              <label>
                Invite people
                <input placeholder="@name:example.org" value={inviteField} onInput={(e) => setInviteField(e.currentTarget.value)} />
              </label>
              <button
                type="button"
                onClick={() => {
                  addInvitee(inviteField);
                  setInviteField('');
                }}
              >
                Add person
              </button>
              <div class="attachment-drafts">
                {invitees.map((userId) => (
                  <span class="chip" key={userId}>
                    {userId}
                    <button type="button" aria-label={`Remove ${userId}`} onClick={() => setInvitees((list) => list.filter((u) => u !== userId))}>
                      ×
                    </button>
                  </span>
                ))}
              </div>
              <h3>Suggested people</h3>
              <input aria-label="Search suggested people" placeholder="Search people you know" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
              <div class="suggestion-list">
                {visibleSuggestions(suggestions.people, invitees, filter).map((person) => (
                  <button type="button" key={person.userId} onClick={() => addInvitee(person.userId)}>
                    <Avatar name={person.displayName} identity={person.userId} size={24} />
                    <span>{person.displayName}</span>
                    <small>{person.userId}</small>
                  </button>
                ))}
              </div>
              <footer>
                <button type="button" disabled={busy} onClick={() => onclose()}>
                  Cancel
                </button>
                <button type="submit" class="primary" disabled={busy}>
                  Create room
                </button>
              </footer>
            </form>
          )}
        </>
      )}
    </div>
  );
}
