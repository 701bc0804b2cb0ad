import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as s from '../../state/store.js';
import { closeDialog } from '../../state/dialogs.js';
import { QuitSettingsDialog } from './QuitSettingsDialog.jsx';
import { LeaveSettingsDialog } from './LeaveSettingsDialog.jsx';
import { SwitcherDialog } from './SwitcherDialog.jsx';
import { ShortcutsDialog } from './ShortcutsDialog.jsx';
import { BookmarkDialog } from './BookmarkDialog.jsx';
import { DeleteDialog } from './DeleteDialog.jsx';
import { ForwardDialog } from './ForwardDialog.jsx';
import { InvitationDialog } from './InvitationDialog.jsx';
import { GalleryDialog } from './GalleryDialog.jsx';
import { PollDialog } from '../polls/PollDialog.jsx';
import { dialogCloser } from '../../state/dialogs.js';
import { refreshTimeline } from '../../state/timeline.js';
import { JoinDialog } from './JoinDialog.jsx';
import { ServerDialog } from './ServerDialog.jsx';
import { GifsDialog } from '../gifs/GifsDialog.jsx';
import { EmojiPicker } from '../EmojiPicker.jsx';
import { chooseEmoji } from '../../state/composer.js';
import { ProfileDialog } from '../profile/ProfilePanels.jsx';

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

// Each dialog is its own component in its own file, found here by the key it is opened with.
const BODIES = new Map([
  ['quit-settings', QuitSettingsDialog],
  ['leave-settings', LeaveSettingsDialog],
  ['switcher', SwitcherDialog],
  ['shortcuts', ShortcutsDialog],
  ['bookmark', BookmarkDialog],
  ['delete', DeleteDialog],
  ['forward', ForwardDialog],
  ['invitation', InvitationDialog],
  ['gallery', GalleryDialog],
  ['poll', PollDialogBody],
  ['join', JoinDialog],
  ['server', ServerDialog],
  ['gifs', GifsDialog],
  ['emoji', EmojiDialogBody],
  ['reaction', EmojiDialogBody],
  ['profile', ProfileDialog],
]);

// The open room's poll (a poll item as subject) or a new one (no subject).
function PollDialogBody({ subject }) {
  const [close] = useState(() => dialogCloser());
  return (
    <PollDialog
      roomId={s.openRoom.value?.id ?? ''}
      eventId={subject?.eventId ?? ''}
      ownUserId={s.snapshot.value.account?.userId ?? ''}
      onclose={close}
      oncreated={refreshTimeline}
    />
  );
}

// The composer's picker, or the reaction picker of a message (no stickers there).
function EmojiDialogBody() {
  const reaction = s.dialog.value.key === 'reaction';
  return (
    <EmojiPicker
      roomId={s.openRoom.value?.id ?? ''}
      usage={s.snapshot.value.features?.emojiUsage ?? {}}
      reaction={reaction}
      onselect={chooseEmoji}
    />
  );
}

function DialogBody({ dialogKey, subject }) {
  const Body = BODIES.get(dialogKey);
  return Body ? <Body subject={subject} /> : <pre>{JSON.stringify(subject, null, 2)}</pre>;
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
        class={gallery ? 'dialog wide gallery-dialog' : key === 'join' || key === 'server' ? 'dialog wide' : key === 'emoji' || key === 'reaction' ? 'dialog picker-dialog' : 'dialog'}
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
