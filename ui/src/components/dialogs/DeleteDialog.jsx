import { callCommand } from '../../host/index.js';
import { runAction } from '../../state/status.js';
import { dialogCloser } from '../../state/dialogs.js';
import { refreshTimeline } from '../../state/timeline.js';
import { ConfirmFooter } from './ConfirmFooter.jsx';

export function DeleteDialog({ subject }) {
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
}
