import * as s from '../../state/store.js';
import { callCommand } from '../../host/index.js';
import { runAction } from '../../state/status.js';
import { dialogCloser } from '../../state/dialogs.js';
import { messagePermalink } from '../../lib/links.js';

export function ForwardDialog({ subject }) {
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
}
