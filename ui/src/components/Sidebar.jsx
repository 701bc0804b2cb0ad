import * as s from '../state/store.js';
import { runAction } from '../state/status.js';
import { saveSidebarState, toggleFavourite, toggleSection } from '../state/rooms.js';
import { openRoom, switchView } from '../state/navigation.js';
import { setStatus } from '../state/status.js';
import { openDialog } from '../state/dialogs.js';
import { unreadBadgeText, hostName, localPart } from '../lib/format.js';
import { Avatar } from './Avatar.jsx';
import { Icon } from './Icon.jsx';

export const sidebarDom = { find: null };

function RoomRow({ room, expanded }) {
  const selected = s.openRoom.value?.id === room.id && s.view.value === 'chat';
  const unread = (room.unreadCount ?? 0) > 0;
  const favourite = s.favourites.value.includes(room.id);
  const presence = room.presence === 'online' ? 'online' : room.presence === 'unavailable' ? 'away' : '';
  return (
    <li class={['room-row', selected && 'selected', unread && 'unread'].filter(Boolean).join(' ')}>
      <button type="button" class="room-button" title={room.name} aria-label={room.name} onClick={() => openRoom(room)}>
        <span class={['avatar-frame-box', presence].filter(Boolean).join(' ')}>
          <Avatar name={room.name} identity={room.id} path={room.avatarPath} uri={room.avatarPath ? null : room.avatarMxcUri} />
        </span>
        {unread && <span class="unread-badge">{unreadBadgeText(room.unreadCount)}</span>}
        {expanded && <span class="room-label">{room.name}</span>}
      </button>
      {expanded && (
        <button
          type="button"
          class="favourite-toggle"
          aria-label={favourite ? 'Remove from favourites' : 'Add to favourites'}
          title={favourite ? 'Remove from favourites' : 'Add to favourites'}
          onClick={() => runAction(() => toggleFavourite(room))}
        >
          {favourite ? '★' : '☆'}
        </button>
      )}
    </li>
  );
}

function Section({ name, expanded, children, heading }) {
  const folded = s.collapsedSections.value.includes(name);
  return (
    <section class="room-section">
      <button type="button" class="section-heading" aria-expanded={!folded} onClick={() => toggleSection(name)}>
        {expanded ? `${folded ? '› ' : '⌄ '}${heading ?? name}` : heading && !expanded ? '✉' : '—'}
      </button>
      {!folded && children}
    </section>
  );
}

function openSettings(view) {
  switchView(view).catch((failure) => setStatus(failure.message));
}

export function toggleSidebar() {
  if (s.narrow.value) {
    s.overlayOpen.value = !s.overlayOpen.value;
  } else {
    s.sidebarExpanded.value = !s.sidebarExpanded.value;
    saveSidebarState().catch(() => {});
  }
}

export function Sidebar({ expanded }) {
  const account = s.snapshot.value.account;
  const own = s.ownProfile.value;
  const ownName = own.displayName || account?.userId || '';
  return (
    <nav class="sidebar" aria-label="Conversations">
      <div class="sidebar-heading">
        <button type="button" class="server-button" title={account?.homeserver} onClick={() => openDialog('server')}>
          <img src="/app-icon.png" alt="" class="app-mark" />
          {expanded && <span class="server-name">{hostName(account?.homeserver)}</span>}
        </button>
        <button
          type="button"
          class="icon sidebar-toggle"
          aria-label={expanded ? 'Compact sidebar' : 'Expand sidebar'}
          onClick={toggleSidebar}
        >
          {expanded ? '‹' : '›'}
        </button>
      </div>
      {expanded && (
        <div class="find-chat">
          <input
            ref={(el) => (sidebarDom.find = el)}
            type="search"
            aria-label="Find a chat"
            placeholder="Find a chat"
            value={s.findText.value}
            onInput={(e) => (s.findText.value = e.currentTarget.value)}
          />
          <button
            type="button"
            class={s.optionsShown.value ? 'icon active' : 'icon'}
            aria-label="Show sort and filter options"
            title="Show sort and filter options"
            aria-pressed={s.optionsShown.value}
            onClick={() => (s.optionsShown.value = !s.optionsShown.value)}
          >
            <Icon name="filter" size={18} />
          </button>
        </div>
      )}
      {expanded && s.optionsShown.value && (
        <div class="filter-options">
          <label class="toggle">
            <input type="checkbox" checked={s.unreadOnly.value} onChange={(e) => (s.unreadOnly.value = e.currentTarget.checked)} />
            Unread only
          </label>
          <label>
            Sort chats
            <select value={s.sortOrder.value} onChange={(e) => (s.sortOrder.value = e.currentTarget.value)}>
              <option value="recent">Recent activity</option>
              <option value="name">Name</option>
            </select>
          </label>
        </div>
      )}
      <div class="room-list">
        {s.shownSections.value.map((section) => (
          <Section key={section.name} name={section.name} expanded={expanded}>
            <ul>
              {section.rooms.map((room) => (
                <RoomRow key={room.id} room={room} expanded={expanded} />
              ))}
            </ul>
          </Section>
        ))}
        {s.invitations.value.length > 0 && (
          <Section name="Invitations" expanded={expanded} heading={`Invitations (${s.invitations.value.length})`}>
            <ul>
              {s.invitations.value.map((inv) => (
                <li key={inv.id} class="room-row invitation-row">
                  <button type="button" class="room-button" title={`Invitation to ${inv.name}`} onClick={() => openDialog('invitation', inv)}>
                    {expanded ? (
                      <>
                        ✉ <bdi>{inv.name}</bdi>
                      </>
                    ) : (
                      '✉ '
                    )}
                  </button>
                </li>
              ))}
            </ul>
          </Section>
        )}
      </div>
      <button
        type="button"
        class="nav-action"
        title="Join or create a room"
        aria-label="Join or create a room"
        onClick={() => {
          s.dialogText.value = '';
          openDialog('join', null);
        }}
      >
        {expanded ? '＋ Join or create a room' : '＋'}
      </button>
      <div class="account-bar">
        <button type="button" class="account-avatar" aria-label="Edit your profile" title="Edit your profile" onClick={() => openSettings('profile')}>
          <Avatar name={ownName} identity={account?.userId} path={own.avatarPath} uri={own.avatarPath ? null : own.avatarMxcUri} />
        </button>
        {expanded && (
          <div class="account-names">
            <span class="account-name">{own.displayName || localPart(account?.userId)}</span>
            <button
              type="button"
              class="connection-status muted"
              title="Connection and account health"
              onClick={() => openSettings('health')}
            >
              {s.connectionText.value}
            </button>
          </div>
        )}
        <button type="button" class="icon account-settings" aria-label="Settings" title="Settings" onClick={() => openSettings('settings')}>
          <Icon name="settings" size={18} />
        </button>
      </div>
    </nav>
  );
}
