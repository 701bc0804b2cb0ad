import { useEffect, useRef } from 'preact/hooks';
import { effect, computed } from '@preact/signals';
import * as s from '../state/store.js';
import { appWindow, callCommand } from '../host/index.js';
import { setStatus } from '../state/status.js';
import { closeDialog, closeContextMenu, openDialog } from '../state/dialogs.js';
import { saveSidebarState, refreshRooms } from '../state/rooms.js';
import { toggleMembers, backToLatest } from '../state/timeline.js';
import { endEdit, clearReply, composerDom, focusComposer } from '../state/composer.js';
import { switchView, openRoom, closeSettings } from '../state/navigation.js';
import { startPage, startQuit } from '../state/lifecycle.js';
import { signOut } from '../state/account.js';
import { adjacentRoom } from '../lib/rooms.js';
import { viewTitle } from '../lib/format.js';
import { Sidebar, sidebarDom } from './Sidebar.jsx';
import { Timeline, MembersPanel } from './Timeline.jsx';
import { Composer } from './Composer.jsx';
import { OutboxPage } from './OutboxPage.jsx';
import { DiscoveryPage } from './DiscoveryPage.jsx';
import { openGallery, jumpToRecord, followLink } from '../state/messages.js';
import { runAction } from '../state/status.js';
import { SettingsPage } from './SettingsPage.jsx';
import { SignInPage } from './SignInPage.jsx';
import { Dialog } from './dialogs/Dialog.jsx';
import { RoomEditor } from './room-editor/RoomEditor.jsx';
import { ContextMenu } from './ContextMenu.jsx';
import { Icon } from './Icon.jsx';
import { updateState, watchUpdates, noticeOf, openUpdates } from '../state/updates.js';
import { HoverProfile } from './profile/ProfilePanels.jsx';
import { hideHoverProfile } from '../state/profileCard.js';

const SETTINGS_VIEWS = new Set(['settings', 'profile', 'health']);
const signedIn = computed(() => Boolean(s.snapshot.value.account));

function TitleBar() {
  const context = SETTINGS_VIEWS.has(s.view.value) ? 'Settings' : s.openRoom.value?.name ?? 'Your conversations, together';
  return (
    <header
      class="titlebar"
      onMouseDown={(event) => {
        if (event.button !== 0 || event.target.closest('button')) return;
        // The second press of a double click maximizes or restores; a first press may start a move.
        if (event.detail === 2) appWindow.toggleMaximize().catch(() => {});
        else if (event.detail < 2) appWindow.startDrag().catch(() => {});
      }}
    >
      <img src="/app-icon.png" alt="" class="app-mark" />
      <span class="product-name">Tovan Chat</span>
      <span class="title-context">{s.snapshot.value.account ? context : ''}</span>
      <div class="window-controls">
        <button type="button" aria-label="Minimize" onClick={() => appWindow.minimize().catch(() => {})}>
          −
        </button>
        <button type="button" aria-label="Maximize or restore" onClick={() => appWindow.toggleMaximize().catch(() => {})}>
          □
        </button>
        <button type="button" class="window-close" aria-label="Close to tray" onClick={() => appWindow.close().catch(() => {})}>
          ×
        </button>
      </div>
    </header>
  );
}

function ViewButton({ view, label, icon }) {
  return (
    <button
      type="button"
      class={s.view.value === view ? 'icon active' : 'icon'}
      aria-label={label}
      title={label}
      onClick={() => switchView(view).catch((f) => setStatus(f.message))}
    >
      <Icon name={icon} />
    </button>
  );
}

const DISCOVERY_VIEWS = new Set(['search', 'bookmarks', 'library']);

function Discovery({ view }) {
  const room = s.openRoom.value;
  // Made anew for each view, and in the library for each room.
  const key = view === 'library' ? `library:${room?.id ?? ''}` : view;
  return (
    <DiscoveryPage
      key={key}
      mode={view}
      room={room}
      rooms={s.rooms.value}
      app={s.snapshot.value}
      refresh={s.discoveryRefresh.value}
      onjump={(record) => runAction(() => jumpToRecord(record))}
      onmedia={(record) => runAction(() => openGallery(record))}
      onedit={(item) => {
        s.dialogText.value = item.description ?? '';
        openDialog('bookmark', item);
      }}
      onlink={(url) => runAction(() => followLink(url))}
    />
  );
}

function ConversationHeader() {
  const room = s.openRoom.value;
  const chat = s.view.value === 'chat';
  const heading = chat ? room?.name ?? 'Welcome back' : viewTitle(s.view.value);
  const sub = chat && room ? (room.isEncrypted ? 'Encrypted conversation' : 'Conversation') : s.snapshot.value.account?.userId;
  return (
    <div class="conversation-header">
      {!chat && (
        <button type="button" class="back-chat" onClick={() => switchView('chat').catch((f) => setStatus(f.message))}>
          Back to chat
        </button>
      )}
      <div class="conversation-title">
        <h1>{heading}</h1>
        <small class="muted">{sub}</small>
      </div>
      <div class="header-actions">
        <ViewButton view="search" label="Search messages" icon="search" />
        <ViewButton view="bookmarks" label="Bookmarks" icon="bookmark" />
        <button
          type="button"
          class={s.view.value === 'outbox' ? 'icon active' : 'icon'}
          aria-label="Delivery and outbox"
          title="Delivery and outbox"
          onClick={() => switchView('outbox').catch((f) => setStatus(f.message))}
        >
          <Icon name="outbox" />
        </button>
        {room && <ViewButton view="library" label="Room media library" icon="library" />}
        {room && (
          <button
            type="button"
            class={s.members.value.open ? 'icon active' : 'icon'}
            aria-label="Members"
            title="Members"
            aria-pressed={s.members.value.open}
            onClick={toggleMembers}
          >
            <Icon name="users" />
          </button>
        )}
        {room && (
          <button
            type="button"
            class={s.view.value === 'room-settings' ? 'icon active' : 'icon'}
            aria-label="Room settings"
            title="Room settings"
            onClick={() => switchView('room-settings').catch((f) => setStatus(f.message))}
          >
            <Icon name="settings" />
          </button>
        )}
      </div>
    </div>
  );
}

function EmptyState() {
  return (
    <div class="empty-state">
      <img src="/app-icon.png" alt="" class="empty-mark" />
      <h2>Make yourself at home.</h2>
      <p class="muted">Pick a conversation, or start something new.</p>
      <button type="button" class="primary" onClick={() => openDialog('join', null)}>
        Join or create a room
      </button>
    </div>
  );
}

function settingsSectionFor(view) {
  if (s.settingsSection.value) return s.settingsSection.value;
  if (view === 'profile') return 'profile';
  if (view === 'health') return 'security';
  return 'general';
}

function leaveSettings() {
  closeSettings().catch((failure) => setStatus(failure.message));
}

// Back to the chat with a fresh room list: the room may have been left or renamed.
async function closeRoomSettings() {
  await switchView('chat');
  await refreshRooms();
}

function MainContent() {
  const view = s.view.value;
  if (view === 'outbox') return <OutboxPage />;
  if (DISCOVERY_VIEWS.has(view) && (view !== 'library' || s.openRoom.value)) return <Discovery view={view} />;
  if (view === 'room-settings' && s.openRoom.value) {
    const roomId = s.openRoom.value.id;
    return (
      <div class="content-page room-settings">
        <RoomEditor key={roomId} roomId={roomId} initialMode="manage" onclose={closeRoomSettings} />
      </div>
    );
  }
  if (SETTINGS_VIEWS.has(view)) {
    return (
      <SettingsPage
        app={s.snapshot.value}
        initialSection={settingsSectionFor(view)}
        quitting={s.quitting.value}
        quitStatus={s.quitStatus.value}
        onDirty={(dirty) => (s.settingsDirty.value = dirty)}
        onBusy={(busy) => (s.settingsBusy.value = busy)}
        onQuit={() => startQuit()}
        onClose={leaveSettings}
        onDisconnect={signOut}
      />
    );
  }
  if (view === 'chat' && s.openRoom.value) {
    return (
      <div class="conversation">
        <div class="conversation-column">
          <Timeline />
          <Composer />
        </div>
        {s.members.value.open && <MembersPanel />}
      </div>
    );
  }
  return <EmptyState />;
}

function onWindowKey(event) {
  if (!s.snapshot.value.account || event.defaultPrevented) return;
  const dialogOpen = Boolean(s.dialog.value.key);
  if (s.dialog.value.key === 'gallery' && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
    const d = s.dialog.value;
    const last = (d.subject?.items?.length ?? 1) - 1;
    const index = Math.max(0, Math.min(last, (d.subject?.index ?? 0) + (event.key === 'ArrowLeft' ? -1 : 1)));
    s.dialog.value = { ...d, subject: { ...d.subject, index } };
    event.preventDefault();
    return;
  }
  if (event.key === 'Escape') {
    if (!dialogOpen && s.toolsOpen.value) {
      s.toolsOpen.value = false;
      document.querySelector('.tools-toggle')?.focus();
    } else if (!dialogOpen && s.overlayOpen.value) {
      s.overlayOpen.value = false;
      focusComposer();
    } else if (s.contextMenu.value) {
      closeContextMenu();
      focusComposer();
    } else {
      hideHoverProfile();
      if (dialogOpen) {
        closeDialog();
      } else if (s.edit.value) {
        endEdit();
      } else if (s.draft.value.replyId) {
        clearReply(true);
        focusComposer();
      } else if (SETTINGS_VIEWS.has(s.view.value)) {
        leaveSettings();
      } else if (s.view.value !== 'chat') {
        switchView('chat').catch((f) => setStatus(f.message));
      } else {
        focusComposer();
      }
    }
    event.preventDefault();
    return;
  }
  if (dialogOpen) return;
  const mod = event.ctrlKey || event.metaKey;
  const key = event.key.toLowerCase();
  let taken = true;
  if (mod && !event.altKey && key === 'k') {
    s.switcher.value = { find: '', selected: 0 };
    openDialog('switcher');
  } else if (mod && !event.altKey && key === 'l') {
    if (s.narrow.value) s.overlayOpen.value = true;
    else {
      s.sidebarExpanded.value = true;
      saveSidebarState().catch(() => {});
    }
    requestAnimationFrame(() => sidebarDom.find?.focus());
  } else if (mod && !event.altKey && !event.shiftKey && key === 'f') {
    switchView('search').catch((f) => setStatus(f.message));
  } else if (mod && !event.altKey && event.shiftKey && key === 'b') {
    switchView('bookmarks').catch((f) => setStatus(f.message));
  } else if (mod && event.key === '/') {
    openDialog('shortcuts');
  } else if (mod && event.key === 'End' && document.activeElement !== composerDom.field) {
    backToLatest();
  } else if (event.altKey && !mod && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
    const room = adjacentRoom(s.shownSections.value, s.openRoom.value?.id, event.key === 'ArrowUp' ? -1 : 1, event.shiftKey);
    if (room) openRoom(room);
  } else {
    taken = false;
  }
  if (taken) event.preventDefault();
}

function Workspace() {
  const workspace = useRef(null);
  useEffect(() => {
    const observer = new ResizeObserver(() => {
      const narrow = workspace.current.getBoundingClientRect().width < 760;
      if (narrow !== s.narrow.value) {
        s.narrow.value = narrow;
        s.overlayOpen.value = false;
        s.toolsOpen.value = false;
      }
    });
    observer.observe(workspace.current);
    return () => observer.disconnect();
  }, []);
  const narrow = s.narrow.value;
  const expanded = narrow ? s.overlayOpen.value : s.sidebarExpanded.value;
  const classes = [
    'workspace',
    !expanded && 'compact',
    narrow && 'narrow-layout',
    narrow && s.overlayOpen.value && 'sidebar-overlay',
    SETTINGS_VIEWS.has(s.view.value) && 'settings-view',
  ];
  return (
    <div class={classes.filter(Boolean).join(' ')} ref={workspace}>
      <Sidebar expanded={expanded} />
      {narrow && s.overlayOpen.value && (
        <button type="button" class="sidebar-dismiss" aria-label="Close chat navigation" onClick={() => (s.overlayOpen.value = false)} />
      )}
      <main class="main-view">
        <ConversationHeader />
        <MainContent />
      </main>
    </div>
  );
}

// One line while an update is available or ready; it leads to the Updates section.
function UpdateNotice() {
  const notice = noticeOf(updateState.status.value);
  if (!notice) return null;
  return (
    <div class="update-banner" role="region" aria-label="Update notice">
      <span>
        Tovan Chat {notice.version} {notice.ready ? 'is ready to install' : 'is available'}
      </span>
      <button type="button" onClick={openUpdates}>
        View update &amp; what’s new
      </button>
    </div>
  );
}

export function App() {
  useEffect(() => {
    const stop = startPage();
    const stopUpdates = watchUpdates();
    window.addEventListener('keydown', onWindowKey);
    // The core stages dropped and picked files for the room and view reported last.
    let lastView = '';
    const stopViewReport = effect(() => {
      const account = signedIn.value;
      const room = s.openRoom.value?.id ?? null;
      const chat = s.view.value === 'chat';
      const bottom = s.atBottom.value && !s.viewingOlder.value;
      if (!account) {
        lastView = '';
        return;
      }
      const report = { roomId: room, chat, atBottom: bottom };
      if (JSON.stringify(report) === lastView) return;
      lastView = JSON.stringify(report);
      callCommand('setView', report).catch(() => {});
    });
    return () => {
      stop();
      stopUpdates();
      stopViewReport();
      window.removeEventListener('keydown', onWindowKey);
    };
  }, []);
  const account = s.snapshot.value.account;
  const text = s.status.value;
  return (
    <div
      class="application"
      onClick={(event) => {
        closeContextMenu();
        hideHoverProfile();
        if (!(event.target instanceof Element && event.target.closest('.composer-tools'))) s.toolsOpen.value = false;
      }}
    >
      <TitleBar />
      {account && <UpdateNotice />}
      {account && text && !text.startsWith('Opening') && (
        <div class="status-banner" role="status">
          <span>{text}</span>
          <button type="button" class="icon" aria-label="Dismiss status" onClick={() => setStatus('')}>
            ×
          </button>
        </div>
      )}
      {account ? <Workspace /> : <SignInPage />}
      <Dialog />
      <ContextMenu />
      {account && <HoverProfile />}
    </div>
  );
}
