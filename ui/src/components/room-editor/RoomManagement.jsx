// The room editor's management mode: the open room's settings, people, image collections and notification mode. Every
// write carries the revision of the view it was based on, and every change of who can reach the room,
// its history or its members waits for "Confirm" in the inline confirmation.
import { useEffect, useRef, useState } from 'preact/hooks';
import { fileToBase64 } from '../../state/composer.js';
import { Avatar } from '../Avatar.jsx';
import { useBroughtIntoView } from '../useBroughtIntoView.js';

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

// The revision of content that was never written (SHA-256 of "{}").
export const ABSENT_REVISION = '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a';
const NEW_COLLECTION = { key: '', contentJson: '{"pack":{},"images":{}}' };
const SHORTCODE = /^[A-Za-z0-9_-]{1,100}$/u;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// A random UUID as 32 lowercase hexadecimal digits.
export function newCollectionKey() {
  return crypto.randomUUID().replaceAll('-', '');
}

// The collection's content with the draft's removals and name; every other key travels unchanged.
export function editedCollectionContent(draft) {
  const content = JSON.parse(draft.pack.contentJson);
  if (isObject(content.images)) for (const code of draft.removed) delete content.images[code];
  if (!isObject(content.pack)) content.pack = {};
  content.pack.display_name = draft.name;
  return content;
}

function confirmationText(pending) {
  if (pending.leave) return 'You will leave this room. You may need an invitation to rejoin.';
  if (pending.member) {
    return (
      <>
        {pending.action} · <bdi>{pending.member.displayName}</bdi>
      </>
    );
  }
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

function CollectionImage({ image, removed, busy, toggle }) {
  return (
    <div class="managed-member">
      <Avatar name={image.body} identity={image.mxcUri} uri={image.mxcUri} size={30} square />
      <div class="member-name">
        <span>
          {image.shortcode} · <bdi>{image.body}</bdi>
        </span>
      </div>
      <button type="button" disabled={busy} onClick={toggle}>
        {removed ? 'Undo removal' : 'Remove image'}
      </button>
    </div>
  );
}

function CollectionForm({ m }) {
  const { editor, draft, setDraft, newImage, setNewImage, saveImagePack, deleteImagePack } = m;
  const { busy, runEditorAction } = editor;
  const change = (fields) => setDraft({ ...draft, ...fields });
  const toggle = (code) =>
    change({ removed: draft.removed.includes(code) ? draft.removed.filter((c) => c !== code) : [...draft.removed, code] });
  const formShown = useBroughtIntoView(draft.pack);
  const deleteShown = useBroughtIntoView(draft.confirmDelete);
  return (
    <div class="collection-form" ref={formShown}>
      <label>
        Collection name
        <input maxLength={80} value={draft.name} onInput={(e) => change({ name: e.currentTarget.value })} />
      </label>
      <label>
        Image shortcode
        <input maxLength={100} value={newImage.shortcode} onInput={(e) => setNewImage({ ...newImage, shortcode: e.currentTarget.value })} />
      </label>
      <label>
        Description
        <input maxLength={280} value={newImage.description} onInput={(e) => setNewImage({ ...newImage, description: e.currentTarget.value })} />
      </label>
      <label class="toggle">
        <input type="checkbox" checked={newImage.sticker} onChange={(e) => setNewImage({ ...newImage, sticker: e.currentTarget.checked })} />
        Use as a sticker
      </label>
      <label>
        Image
        <input type="file" accept="image/png,image/jpeg,image/gif" onChange={(e) => change({ file: e.currentTarget.files?.[0] ?? null })} />
      </label>
      {(Array.isArray(draft.pack.images) ? draft.pack.images : []).map((image) => (
        <CollectionImage key={image.shortcode} image={image} removed={draft.removed.includes(image.shortcode)} busy={busy} toggle={() => toggle(image.shortcode)} />
      ))}
      {draft.pack.revision && (
        <button type="button" class="danger" disabled={busy} onClick={() => change({ confirmDelete: true })}>
          Delete collection
        </button>
      )}
      {draft.pack.revision && draft.confirmDelete && (
        <div class="inline-confirm" role="alert" ref={deleteShown}>
          <p>Delete this collection for everyone in the room?</p>
          <div class="inline-actions">
            <button type="button" onClick={() => change({ confirmDelete: false })}>
              Keep collection
            </button>
            <button type="button" class="danger" disabled={busy} onClick={() => runEditorAction(deleteImagePack)}>
              Confirm delete collection
            </button>
          </div>
        </div>
      )}
      <div class="inline-actions">
        <button type="button" class="primary" disabled={busy || !draft.name} onClick={() => runEditorAction(saveImagePack)}>
          Save collection
        </button>
        <button type="button" onClick={() => setDraft(null)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function Collections({ m }) {
  const { editor, collections, draft, startDraft, switchGlobally, loadImagePacks, collectionPresses } = m;
  const { busy, runEditorAction } = editor;
  const packs = Array.isArray(collections?.packs) ? collections.packs : [];
  // The list is read at each press of the tab's button, also when the tab is already open (the way to
  // reload after a stale-revision refusal), once the editor is free: pressed while the room's details
  // still load, the tab waits for them instead of loading nothing.
  const served = useRef(0);
  useEffect(() => {
    if (busy || served.current === collectionPresses) return;
    served.current = collectionPresses;
    runEditorAction(loadImagePacks);
  }, [busy, collectionPresses]);
  return (
    <div class="manage-collections">
      <p class="muted">Collection images are public Matrix media. PNG, JPEG and GIF uploads are limited to 4 MiB.</p>
      {collections && (
        <>
          {packs.map((pack) => (
            <div class="result-card" key={`${pack.roomId} ${pack.eventType} ${pack.key}`}>
              <strong>{pack.name}</strong>
              <small>{pack.roomId}</small>
              <button type="button" disabled={busy} onClick={() => runEditorAction(() => switchGlobally(pack))}>
                {pack.enabledGlobally ? 'Disable globally' : 'Enable globally'}
              </button>
              {pack.canEdit && (
                <button type="button" onClick={() => startDraft(pack)}>
                  Edit collection
                </button>
              )}
            </div>
          ))}
          {collections.canCreate && (
            <button type="button" onClick={() => startDraft(null)}>
              Create collection
            </button>
          )}
        </>
      )}
      {draft && <CollectionForm m={m} />}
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

// The tabs in their order. `needsView`: shown only once the room view is loaded.
export const MANAGEMENT_TABS = [
  { key: 'overview', label: 'Overview', needsView: true, Content: Overview },
  { key: 'people', label: 'People', needsView: true, Content: People },
  { key: 'collections', label: 'Collections', needsView: false, Content: Collections },
  { key: 'notifications', label: 'Notifications', needsView: false, Content: Notifications },
];

// `editor`: the frame's shared state and operations (RoomEditor).
export function RoomManagement({ editor, tabs = MANAGEMENT_TABS }) {
  const [tab, setTab] = useState('overview');
  const [view, setView] = useState(null);
  const [form, setForm] = useState({ joinRule: '', historyVisibility: '' });
  const [pending, setPending] = useState(null);
  // The collections tab's list, draft and new-image fields live here: tab content is dropped on switches.
  const [collections, setCollections] = useState(null);
  const [draft, setDraft] = useState(null);
  const [newImage, setNewImage] = useState({ shortcode: '', description: '', sticker: false });
  const [collectionPresses, setCollectionPresses] = useState(0);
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

  // A failed load keeps the previous list.
  async function loadImagePacks() {
    setCollections(await call('imagePacksList', { roomId }));
  }

  function startDraft(pack) {
    setDraft({ pack: pack ?? NEW_COLLECTION, name: pack?.name ?? '', removed: [], file: null, confirmDelete: false });
  }

  async function switchGlobally(pack) {
    await call('imagePackGlobal', { roomId: pack.roomId, key: pack.key, enabled: !pack.enabledGlobally, expectedRevision: collections?.globalRevision });
    await loadImagePacks();
  }

  // A refused save leaves the draft as it was.
  async function saveImagePack() {
    const content = editedCollectionContent(draft);
    if (draft.file) {
      if (!SHORTCODE.test(newImage.shortcode)) throw new Error('Choose a valid image shortcode');
      const uploaded = await call('imageUpload', { base64: await fileToBase64(draft.file), contentType: draft.file.type });
      if (!isObject(content.images)) content.images = {};
      content.images[newImage.shortcode] = {
        url: uploaded?.mxcUri,
        body: newImage.description || newImage.shortcode,
        usage: [newImage.sticker ? 'sticker' : 'emoticon'],
      };
    }
    const existing = Boolean(draft.pack.revision);
    await call('imagePackSave', {
      roomId,
      key: existing ? draft.pack.key : newCollectionKey(),
      eventType: existing ? draft.pack.eventType : 'm.room.image_pack',
      expectedRevision: existing ? draft.pack.revision : ABSENT_REVISION,
      content,
    });
    setDraft(null);
    await loadImagePacks();
    editor.setStatus('Collection saved');
  }

  async function deleteImagePack() {
    const { key, eventType, revision } = draft.pack;
    await call('imagePackSave', { roomId, key, eventType, expectedRevision: revision, content: {} });
    setDraft(null);
    await loadImagePacks();
  }

  useEffect(() => {
    runEditorAction(() => loadRoomManagement(true));
  }, []);

  const m = {
    editor, view, form, setForm, pending, ask: setPending, saveRoomSetting, loadRoomManagement,
    collections, draft, setDraft, newImage, setNewImage, loadImagePacks, startDraft, switchGlobally, saveImagePack, deleteImagePack,
    collectionPresses,
  };
  const pendingShown = useBroughtIntoView(pending);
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
              if (t.key === 'collections') setCollectionPresses((n) => n + 1);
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
        <div class="inline-confirm" role="alert" ref={pendingShown}>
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
