// The room editor's management mode: the open room's settings, people and notification mode. Every
// write carries the revision of the view it was based on, and every change of who can reach the room,
// its history or its members waits for "Confirm" in the inline confirmation.
import { useEffect, useState } from 'preact/hooks';
import { fileToBase64 } from '../../state/composer.js';
import { Avatar } from '../Avatar.jsx';

const SHOWN_PEOPLE = 30;

const JOIN_RULES = [
  ['invite', 'Invited people'],
  ['public', 'Anyone'],
];
const HISTORY_VISIBILITY = [
  ['joined', 'Since joining'],
  ['invited', 'Since invitation'],
  ['shared', 'Shared room history'],
  ['world_readable', 'Anyone'],
];
const NOTIFICATION_MODES = [
  ['all', 'All messages'],
  ['mentions', 'Mentions only'],
  ['mute', 'Muted'],
];

// Suggestions whose JSON text holds the filter, both lower-cased in the user's locale; members stay in.
export function managedSuggestions(people, filter) {
  const wanted = filter.toLocaleLowerCase();
  return people.filter((person) => JSON.stringify(person).toLocaleLowerCase().includes(wanted)).slice(0, SHOWN_PEOPLE);
}

export function levelName(level) {
  if (level === 100) return 'Admin';
  if (level === 50) return 'Moderator';
  return 'Member';
}

// The join rule choices: a rule other than the two offered stays selectable as the current policy.
export function joinRuleOptions(current) {
  const known = JOIN_RULES.some(([value]) => value === current);
  return known || !current ? JOIN_RULES : [[current, `${current} · current policy`], ...JOIN_RULES];
}

function confirmationText(pending) {
  if (pending.leave) return 'You will leave this room. You may need an invitation to rejoin.';
  if (pending.member) return `${pending.action} · ${pending.member.displayName}`;
  if (pending.field === 'encryption') return 'Encryption cannot be disabled. Existing messages will not become encrypted retroactively.';
  return 'This changes who can access the room or its history.';
}

function Overview({ m }) {
  const { editor, view, form, setForm, ask, saveRoomSetting, loadRoomManagement } = m;
  const { busy, runEditorAction } = editor;
  const can = view.permissions ?? {};
  const choosePicture = (event) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    runEditorAction(async () => saveRoomSetting('avatar', { base64: await fileToBase64(file), contentType: file.type }));
  };
  return (
    <div class="manage-overview">
      <label>
        Room name
        <input maxLength={255} value={editor.name} disabled={!can.name || busy} onInput={(e) => editor.setName(e.currentTarget.value)} />
      </label>
      <button type="button" disabled={!can.name || busy} onClick={() => runEditorAction(() => saveRoomSetting('name', editor.name))}>
        Save name
      </button>
      <label>
        Topic
        <textarea maxLength={4096} value={editor.topic} disabled={!can.topic || busy} onInput={(e) => editor.setTopic(e.currentTarget.value)} />
      </label>
      <button type="button" disabled={!can.topic || busy} onClick={() => runEditorAction(() => saveRoomSetting('topic', editor.topic))}>
        Save topic
      </button>
      <label>
        Room picture · public Matrix media
        <input type="file" accept="image/png,image/jpeg,image/gif" disabled={!can.avatar || busy} onChange={choosePicture} />
      </label>
      <button type="button" disabled={!can.avatar || busy} onClick={() => runEditorAction(() => saveRoomSetting('avatar', null))}>
        Remove picture
      </button>
      <label>
        Who can join?
        <select value={form.joinRule} disabled={!can.joinRule || busy} onChange={(e) => setForm({ ...form, joinRule: e.currentTarget.value })}>
          {joinRuleOptions(view.joinRule).map(([value, label]) => (
            <option value={value}>{label}</option>
          ))}
        </select>
      </label>
      <button type="button" disabled={!can.joinRule || busy} onClick={() => ask({ field: 'joinRule', value: form.joinRule })}>
        Save joining policy
      </button>
      <label>
        History visibility
        <select
          value={form.historyVisibility}
          disabled={!can.historyVisibility || busy}
          onChange={(e) => setForm({ ...form, historyVisibility: e.currentTarget.value })}
        >
          {HISTORY_VISIBILITY.map(([value, label]) => (
            <option value={value}>{label}</option>
          ))}
        </select>
      </label>
      <button type="button" disabled={!can.historyVisibility || busy} onClick={() => ask({ field: 'historyVisibility', value: form.historyVisibility })}>
        Save history policy
      </button>
      <p class="notice">{view.encrypted ? 'This room uses encryption. Encryption cannot be disabled.' : 'This room is not encrypted.'}</p>
      {!view.encrypted && (
        <button type="button" disabled={!can.encryption || busy} onClick={() => ask({ field: 'encryption', value: true })}>
          Enable encryption
        </button>
      )}
      <hr />
      <div class="inline-actions">
        <button type="button" class="danger" disabled={busy} onClick={() => ask({ leave: true })}>
          Leave room
        </button>
        <button type="button" disabled={busy} onClick={() => runEditorAction(() => loadRoomManagement(true))}>
          Reload settings
        </button>
      </div>
    </div>
  );
}

function MemberRow({ member, chosen, busy, ask }) {
  const levels = Array.isArray(member.assignableLevels) ? member.assignableLevels : [];
  return (
    <div class="managed-member">
      <Avatar name={member.displayName} identity={member.userId} size={30} />
      <div class="member-name">
        <span>{member.displayName}</span>
        <small class="muted">{`${member.userId} · ${member.role} · ${member.membership}`}</small>
      </div>
      {levels.length > 0 && (
        // Shows the level waiting for confirmation, else the member's own, so Cancel puts the role back.
        <select
          aria-label={`Role for ${member.displayName}`}
          value={String(chosen ?? member.powerLevel)}
          disabled={busy}
          onChange={(e) => ask({ member, action: 'role', level: Number(e.currentTarget.value) })}
        >
          <option value={String(member.powerLevel)}>{member.role}</option>
          {levels
            .filter((level) => level !== member.powerLevel)
            .map((level) => (
              <option value={String(level)}>{levelName(level)}</option>
            ))}
        </select>
      )}
      {member.canKick && (
        <button type="button" class="danger" disabled={busy} onClick={() => ask({ member, action: 'kick' })}>
          Remove
        </button>
      )}
      {member.canBan && (
        <button type="button" class="danger" disabled={busy} onClick={() => ask({ member, action: 'ban' })}>
          Ban
        </button>
      )}
      {member.canUnban && (
        <button type="button" disabled={busy} onClick={() => ask({ member, action: 'unban' })}>
          Unban
        </button>
      )}
    </div>
  );
}

function People({ m }) {
  const { editor, view, pending, ask, loadRoomManagement } = m;
  const chosenLevel = (member) => (pending?.member?.userId === member.userId && pending.action === 'role' ? pending.level : undefined);
  const { busy, runEditorAction } = editor;
  const mayInvite = Boolean(view.permissions?.invite);
  const sendInvitation = () =>
    runEditorAction(async () => {
      await editor.call('inviteUser', { roomId: editor.roomId, userId: editor.inviteField });
      editor.setInviteField('');
      await loadRoomManagement(false);
      await editor.loadInviteSuggestions();
    });
  return (
    <div class="manage-people">
      <label>
        Invite a person
        <input
          placeholder="@name:example.org"
          value={editor.inviteField}
          disabled={!mayInvite}
          onInput={(e) => editor.setInviteField(e.currentTarget.value)}
        />
      </label>
      <button type="button" class="primary" disabled={!mayInvite || !editor.inviteField || busy} onClick={sendInvitation}>
        Send invitation
      </button>
      <label>
        Suggested people
        <input placeholder="Search people from your other rooms" value={editor.filter} onInput={(e) => editor.setFilter(e.currentTarget.value)} />
      </label>
      {editor.suggestions.partial && (
        <p class="muted">
          Some rooms are still loading.{' '}
          <button type="button" onClick={() => runEditorAction(editor.loadInviteSuggestions)}>
            Refresh suggestions
          </button>
        </p>
      )}
      <div class="suggestion-list">
        {managedSuggestions(editor.suggestions.people, editor.filter).map((person) => (
          <button type="button" key={person.userId} onClick={() => editor.setInviteField(person.userId)}>
            <Avatar name={person.displayName} identity={person.userId} size={24} />
            <span>{person.displayName}</span>
            <small>{person.userId}</small>
          </button>
        ))}
      </div>
      <h3>Room members</h3>
      {(Array.isArray(view.members) ? view.members : []).map((member) => (
        <MemberRow key={member.userId} member={member} chosen={chosenLevel(member)} busy={busy} ask={ask} />
      ))}
    </div>
  );
}

function Notifications({ m }) {
  const { editor } = m;
  return (
    <div class="manage-notifications">
      <h3>Notifications for this room</h3>
      <div class="inline-actions">
        {NOTIFICATION_MODES.map(([mode, label]) => (
          <button
            type="button"
            disabled={editor.busy}
            onClick={() =>
              editor.runEditorAction(async () => {
                await editor.call('notificationMode', { roomId: editor.roomId, mode });
                editor.setStatus(`${label} saved`);
              })
            }
          >
            {label}
          </button>
        ))}
      </div>
      <p class="muted">Unread badges remain visible even when a room is muted. Quiet hours are controlled in your personal settings.</p>
    </div>
  );
}

// The tabs in their order. `needsView`: shown only once the room view is loaded. `onSelect`, where
// given, runs when the tab is chosen.
export const MANAGEMENT_TABS = [
  { key: 'overview', label: 'Overview', needsView: true, Content: Overview },
  { key: 'people', label: 'People', needsView: true, Content: People },
  { key: 'notifications', label: 'Notifications', needsView: false, Content: Notifications },
];

// `editor`: the frame's shared state and operations (RoomEditor).
export function RoomManagement({ editor, tabs = MANAGEMENT_TABS }) {
  const [tab, setTab] = useState('overview');
  const [view, setView] = useState(null);
  const [form, setForm] = useState({ joinRule: '', historyVisibility: '' });
  const [pending, setPending] = useState(null);
  const { busy, runEditorAction, call, roomId } = editor;

  async function loadRoomManagement(reset) {
    const loaded = await call('roomManagement', { roomId });
    setView(loaded);
    if (reset) {
      editor.setName(loaded?.name ?? '');
      editor.setTopic(loaded?.topic ?? '');
      setForm({ joinRule: loaded?.joinRule ?? '', historyVisibility: loaded?.historyVisibility ?? '' });
    }
  }

  async function saveRoomSetting(field, value, confirmed = false) {
    await call('roomUpdate', { roomId, field, value, expectedRevision: view?.revisions?.[field], confirmed });
    await loadRoomManagement(false);
    editor.setStatus('Room setting saved');
  }

  async function applyMemberAction() {
    const { member, action, level } = pending;
    const payload = { roomId, userId: member.userId, action };
    if (action === 'role') payload.level = level;
    Object.assign(payload, { expectedPowerRevision: view?.powerRevision, expectedMembership: member.membership, confirmed: true });
    await call('roomMemberAction', payload);
    setPending(null);
    await loadRoomManagement(false);
  }

  async function confirmPending() {
    if (pending.leave) {
      await call('roomLeave', { roomId, confirmed: true });
      await editor.onclose();
    } else if (pending.member) {
      await applyMemberAction();
    } else {
      await saveRoomSetting(pending.field, pending.value, true);
      setPending(null);
    }
  }

  useEffect(() => {
    runEditorAction(() => loadRoomManagement(true));
  }, []);

  const m = { editor, view, form, setForm, pending, ask: setPending, saveRoomSetting, loadRoomManagement };
  const current = tabs.find((t) => t.key === tab) ?? tabs[0];
  const Content = current.Content;
  return (
    <>
      <div class="editor-tabs">
        {tabs.map((t) => (
          <button
            type="button"
            class={t.key === current.key ? 'active' : ''}
            onClick={() => {
              setTab(t.key);
              t.onSelect?.(m);
            }}
          >
            {t.label}
          </button>
        ))}
      </div>
      {current.needsView && !view ? (
        <div class="manage-unavailable">
          <p class="muted">{busy ? 'Loading room details…' : 'Room details are unavailable.'}</p>
          <button type="button" disabled={busy} onClick={() => runEditorAction(() => loadRoomManagement(true))}>
            Retry room details
          </button>
        </div>
      ) : (
        <Content m={m} />
      )}
      {pending && (
        <div class="inline-confirm" role="alert">
          <h3>Confirm this change</h3>
          <p>{confirmationText(pending)}</p>
          <div class="inline-actions">
            <button type="button" onClick={() => setPending(null)}>
              Cancel
            </button>
            <button type="button" class="primary" disabled={busy} onClick={() => runEditorAction(confirmPending)}>
              Confirm
            </button>
          </div>
        </div>
      )}
    </>
  );
}
