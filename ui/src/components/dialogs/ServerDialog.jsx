import { useMemo } from 'preact/hooks';
import * as s from '../../state/store.js';
import { callCommand } from '../../host/index.js';
import { runAction, setStatus } from '../../state/status.js';
import { closeDialog, dialogCloser } from '../../state/dialogs.js';
import { joinedHandler } from '../../state/messages.js';
import { switchView } from '../../state/navigation.js';
import { SpacesBrowser } from '../spaces/SpacesBrowser.jsx';

// "Your server": the homeserver, the spaces browser, and the ways to the bookmarks and the settings.
export function ServerDialog() {
  const onjoined = useMemo(() => joinedHandler(), []);
  const onselect = (spaceId) =>
    runAction(async () => {
      const close = dialogCloser();
      await callCommand('selectSpace', { spaceId });
      s.spaceFilter.value = spaceId;
      close();
    });
  return (
    <>
      <p class="muted">{s.snapshot.value.account?.homeserver}</p>
      <SpacesBrowser spaces={s.spaces.value} rooms={s.rooms.value} onselect={onselect} onjoined={onjoined} />
      <div class="server-links">
        {[
          ['bookmarks', 'Bookmarks'],
          ['settings', 'Settings'],
        ].map(([view, label]) => (
          <button
            key={view}
            type="button"
            class="list-button"
            onClick={() => {
              closeDialog();
              if (s.dialog.value.key) return;
              switchView(view).catch((failure) => setStatus(failure.message));
            }}
          >
            {label}
          </button>
        ))}
      </div>
    </>
  );
}
