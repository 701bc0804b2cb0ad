import * as s from '../state/store.js';
import { callCommand, errorText } from '../host/index.js';
import { runAction, setStatus } from '../state/status.js';
import { switchView } from '../state/navigation.js';

export function OutboxPage() {
  const list = s.outboxList.value;
  const roomName = (id) => s.rooms.value.find((r) => r.id === id)?.name ?? id;
  return (
    <div class="content-page">
      <h2>Delivery and outbox</h2>
      {list.length === 0 && <p class="muted">Nothing waiting to send.</p>}
      {list.map((entry) => (
        <div class="result-card" key={entry.id}>
          <small class="muted">
            <bdi>{roomName(entry.roomId)}</bdi>
          </small>
          <h3>{entry.text || 'Attachment message'}</h3>
          <p class="outbox-state">{entry.error ? `${entry.state}: ${entry.error}` : entry.state}</p>
          <div class="inline-actions">
            <button
              type="button"
              disabled={s.busy.value || entry.state === 'sent'}
              onClick={() =>
                runAction(async () => {
                  await callCommand('retryOutbox', { id: entry.id });
                  await switchView('outbox');
                })
              }
            >
              Retry
            </button>
            <button
              type="button"
              class="danger"
              onClick={() =>
                (async () => {
                  await callCommand('discardOutbox', { id: entry.id });
                  await switchView('outbox');
                })().catch((failure) => setStatus(errorText(failure)))
              }
            >
              Discard unfinished parts
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
