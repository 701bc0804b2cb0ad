import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import * as s from '../state/store.js';
import { callCommand } from '../host/index.js';
import { runAction } from '../state/status.js';
import { closeDialog, dialogCloser, closeContextMenu } from '../state/dialogs.js';
import { refreshRooms, refreshInvitationsAndSpaces } from '../state/rooms.js';
import { refreshTimeline } from '../state/timeline.js';
import { focusComposer } from '../state/composer.js';
import { openRoom, takePendingNavigation } from '../state/navigation.js';
import { saveBookmark, messageAction, isOwnEditable } from '../state/messages.js';
import { startQuit } from '../state/lifecycle.js';
import { switcherResults } from '../lib/rooms.js';
import { messagePermalink } from '../lib/links.js';
import { unreadBadgeText } from '../lib/format.js';
import { Avatar } from './Avatar.jsx';
import { MediaViewer } from './MediaViewer.jsx';

const TITLES = {
  bookmark: 'Bookmark',
  reaction: 'Add reaction',
  delete: 'Delete message?',
  join: 'Join a room',
  'quit-settings': 'Quit Tovan Chat?',
  profile: 'Profile',
  server: 'Your server',
  emoji: 'Emoji',
};

// Search and bookmarks join this list with their pages.
export const SHORTCUTS = [
  ['Ctrl/⌘ B', 'Bold message text'],
  ['Ctrl/⌘ I', 'Italic message text'],
  ['Ctrl/⌘ Shift X', 'Strikethrough message text'],
  ['Ctrl/⌘ E', 'Inline code'],
  ['Ctrl/⌘ K', 'Quick switcher'],
  ['Ctrl/⌘ L', 'Find a chat'],
  ['Alt ↑ / ↓', 'Previous / next chat'],
  ['Alt Shift ↑ / ↓', 'Previous / next unread chat'],
  ['Ctrl/⌘ End', 'Return to recent messages'],
  ['Ctrl/⌘ /', 'Keyboard shortcuts'],
  ['Escape', 'Close a view or cancel reply'],
  ['Enter / Shift Enter', 'Send / add a line break'],
];

function Switcher() {
  const results = switcherResults(s.rooms.value, s.switcher.value.find);
  const selected = s.switcher.value.selected;
  const choose = (room) => {
    closeDialog();
    openRoom(room);
  };
  const onKeyDown = (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      const next = Math.max(0, Math.min(results.length - 1, selected + step));
      s.switcher.value = { ...s.switcher.value, selected: next };
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (results[selected]) choose(results[selected]);
    }
  };
  return (
    <>
      <input
        type="search"
        aria-label="Quick switcher"
        placeholder="Where would you like to go?"
        value={s.switcher.value.find}
        onInput={(e) => (s.switcher.value = { find: e.currentTarget.value, selected: 0 })}
        onKeyDown={onKeyDown}
      />
      <div class="switcher-results">
        {results.length === 0 && <p class="muted">No matching conversations.</p>}
        {results.map((room, index) => (
          <button type="button" key={room.id} class={index === selected ? 'list-button selected' : 'list-button'} onClick={() => choose(room)}>
            <Avatar name={room.name} identity={room.id} path={room.avatarPath} uri={room.avatarPath ? null : room.avatarMxcUri} size={24} />
            <span>{room.name}</span>
            {(room.unreadCount ?? 0) !== 0 && <span class="unread-badge">{unreadBadgeText(room.unreadCount)}</span>}
          </button>
        ))}
      </div>
    </>
  );
}

// A dialog's two closing buttons: one keeps things as they are, the other does what the dialog asks.
function ConfirmFooter({ keepLabel, confirmLabel, onConfirm }) {
  return (
    <footer>
      <button type="button" onClick={() => closeDialog()}>
        {keepLabel}
      </button>
      <button type="button" class="danger" onClick={onConfirm}>
        {confirmLabel}
      </button>
    </footer>
  );
}

function DialogBody({ dialogKey, subject }) {
  switch (dialogKey) {
    case 'quit-settings':
      return (
        <>
          <p>You have unsaved settings. Keep editing, or discard them and quit?</p>
          <ConfirmFooter
            keepLabel="Keep editing"
            confirmLabel="Discard changes and quit"
            onConfirm={() => {
              s.settingsDirty.value = false;
              closeDialog(true);
              s.view.value = 'chat';
              requestAnimationFrame(() => startQuit());
            }}
          />
        </>
      );
    case 'leave-settings':
      return (
        <>
          <p>You have unsaved settings. Keep editing, or discard these changes?</p>
          <ConfirmFooter
            keepLabel="Keep editing"
            confirmLabel="Discard changes"
            onConfirm={() => {
              const next = takePendingNavigation();
              s.settingsDirty.value = false;
              closeDialog(true);
              next?.();
            }}
          />
        </>
      );
    case 'switcher':
      return <Switcher />;
    case 'shortcuts':
      return (
        <dl class="shortcut-list">
          {SHORTCUTS.map(([keys, meaning]) => (
            <div key={keys}>
              <dt>
                <kbd>{keys}</kbd>
              </dt>
              <dd>{meaning}</dd>
            </div>
          ))}
        </dl>
      );
    case 'bookmark':
      return (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            runAction(saveBookmark);
          }}
        >
          <label>
            Description (optional)
            <textarea
              maxLength={280}
              placeholder="What would help you find this later?"
              value={s.dialogText.value}
              onInput={(e) => (s.dialogText.value = e.currentTarget.value)}
              autoFocus
            />
          </label>
          <footer>
            <button type="button" onClick={() => closeDialog()}>
              Cancel
            </button>
            <button type="submit" class="primary" disabled={s.busy.value}>
              OK
            </button>
          </footer>
        </form>
      );
    case 'delete':
      return (
        <>
          <p>This removes the message for everyone.</p>
          <ConfirmFooter
            keepLabel="Cancel"
            confirmLabel="Delete"
            onConfirm={() =>
              runAction(async () => {
                const close = dialogCloser();
                await callCommand('redactEvent', { roomId: subject.roomId, eventId: subject.eventId });
                close();
                await refreshTimeline();
              })
            }
          />
        </>
      );
    case 'forward':
      return (
        <>
          <p>Share a reference to this message. Recipients still need access to its room.</p>
          <div class="forward-list">
            {s.rooms.value.map((room) => (
              <button
                type="button"
                key={room.id}
                class="list-button"
                onClick={() =>
                  runAction(async () => {
                    const close = dialogCloser();
                    const entry = await callCommand('enqueue', {
                      roomId: room.id,
                      text: messagePermalink(subject.roomId, subject.eventId),
                      attachments: [],
                      replyId: null,
                    });
                    await callCommand('retryOutbox', { id: entry?.id });
                    close();
                  })
                }
              >
                {room.name}
              </button>
            ))}
          </div>
        </>
      );
    case 'invitation':
      return (
        <>
          <p>{`You have been invited to ${subject?.name}.`}</p>
          <footer>
            <button type="button" onClick={() => closeDialog()}>
              Cancel
            </button>
            <button
              type="button"
              class="danger"
              onClick={() =>
                runAction(async () => {
                  const close = dialogCloser();
                  await callCommand('rejectInvitation', { roomId: subject.id });
                  close();
                  await refreshInvitationsAndSpaces();
                })
              }
            >
              Ignore invitation
            </button>
            <button
              type="button"
              class="primary"
              onClick={() =>
                runAction(async () => {
                  const close = dialogCloser();
                  const answer = await callCommand('joinRoom', { roomId: subject.id });
                  close();
                  await refreshRooms();
                  await refreshInvitationsAndSpaces();
                  const room = s.rooms.value.find((r) => r.id === answer?.roomId);
                  if (room) await openRoom(room);
                })
              }
            >
              Join room
            </button>
          </footer>
        </>
      );
    case 'gallery': {
      const close = dialogCloser();
      return (
        <MediaViewer
          items={subject?.items ?? []}
          index={subject?.index ?? 0}
          onindex={(index) => {
            const d = s.dialog.value;
            if (d.key === 'gallery') s.dialog.value = { ...d, subject: { ...d.subject, index } };
          }}
          onclose={close}
        />
      );
    }
    default:
      return <pre>{JSON.stringify(subject, null, 2)}</pre>;
  }
}

export function Dialog() {
  const ref = useRef(null);
  const { key, subject, generation } = s.dialog.value;
  useLayoutEffect(() => {
    const element = ref.current;
    if (!key || !element) return undefined;
    const returnFocus = document.activeElement;
    if (!element.open) element.showModal();
    const first = element.querySelector('.dialog-content input, .dialog-content textarea, .dialog-content select, .dialog-content button') ??
      element.querySelector('input, textarea, select, button');
    first?.focus();
    return () => {
      if (element.open) element.close();
      if (returnFocus?.isConnected) returnFocus.focus();
    };
  }, [key, generation]);
  if (!key) return null;
  const gallery = key === 'gallery';
  return (
    <div
      class={gallery ? 'modal-shade gallery-shade' : 'modal-shade'}
      onClick={(event) => {
        if (event.target === event.currentTarget) closeDialog();
      }}
    >
      <dialog
        ref={ref}
        class={gallery ? 'dialog wide gallery-dialog' : 'dialog'}
        aria-label={key}
        onCancel={(event) => {
          event.preventDefault();
          closeDialog();
        }}
        onClick={(event) => {
          if (event.target === event.currentTarget) {
            const r = event.currentTarget.getBoundingClientRect();
            const inside = event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom;
            if (!inside) closeDialog();
          }
        }}
      >
        {!gallery && (
          <header>
            <h2>{TITLES[key] ?? key}</h2>
            <button type="button" class="icon close-dialog" aria-label="Close" onClick={() => closeDialog()}>
              ×
            </button>
          </header>
        )}
        <div class="dialog-content">
          <DialogBody dialogKey={key} subject={subject} />
        </div>
      </dialog>
    </div>
  );
}

export function ContextMenu() {
  const menu = s.contextMenu.value;
  const ref = useRef(null);
  useEffect(() => {
    ref.current?.querySelector('[role="menuitem"]:not([disabled])')?.focus();
  }, [menu]);
  if (!menu) return null;
  const { item } = menu;
  const run = (action, viaRunAction = false) => () => {
    closeContextMenu();
    const go = () => messageAction(action, item);
    if (viaRunAction) runAction(go);
    else go().catch((failure) => (s.status.value = failure?.message ?? String(failure)));
  };
  const entries = [
    ['Copy text', run('copy')],
    item.content?.mediaKind === 'Image' && ['Copy image', run('copy-image', true)],
    ['Copy message link', run('link')],
    ['Reply', run('reply')],
    ['Bookmark', run('bookmark')],
    ['Forward reference', run('forward')],
    ['Pin message', run('pin')],
  ].filter(Boolean);
  const own = isOwnEditable(item);
  const onKeyDown = (event) => {
    const buttons = [...ref.current.querySelectorAll('[role="menuitem"]:not([disabled])')];
    const index = buttons.indexOf(document.activeElement);
    let next = null;
    if (event.key === 'ArrowDown') next = buttons[(index + 1) % buttons.length];
    else if (event.key === 'ArrowUp') next = buttons[(index - 1 + buttons.length) % buttons.length];
    else if (event.key === 'Home') next = buttons[0];
    else if (event.key === 'End') next = buttons[buttons.length - 1];
    else if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      event.stopPropagation();
      closeContextMenu();
      if (event.key === 'Escape') focusComposer();
      return;
    }
    if (next) {
      event.preventDefault();
      next.focus();
    }
  };
  return (
    <div
      class="context-menu"
      role="menu"
      ref={ref}
      style={{ left: `${menu.x}px`, top: `${menu.y}px` }}
      onKeyDown={onKeyDown}
      onClick={(e) => e.stopPropagation()}
    >
      {entries.map(([label, action]) => (
        <button type="button" role="menuitem" key={label} onClick={action}>
          {label}
        </button>
      ))}
      {own && (
        <>
          <button type="button" role="menuitem" onClick={run('edit')}>
            Edit message
          </button>
          <hr role="separator" />
          <button type="button" role="menuitem" class="danger" onClick={run('delete')}>
            Delete message
          </button>
        </>
      )}
    </div>
  );
}
