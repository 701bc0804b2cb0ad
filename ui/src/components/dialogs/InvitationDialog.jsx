import * as s from '../../state/store.js';
import { callCommand } from '../../host/index.js';
import { runAction } from '../../state/status.js';
import { closeDialog, dialogCloser } from '../../state/dialogs.js';
import { refreshRooms, refreshInvitationsAndSpaces } from '../../state/rooms.js';
import { openRoom } from '../../state/navigation.js';

export function InvitationDialog({ subject }) {
  return (
    <>
      <p>
        You have been invited to <bdi>{subject?.name}</bdi>.
      </p>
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
}
