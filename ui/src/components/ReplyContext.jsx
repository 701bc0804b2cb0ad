import { useEffect, useState } from 'preact/hooks';
import { Avatar } from './Avatar.jsx';
import { replyPreview } from '../state/media.js';
import { replyExcerpt } from '../lib/text.js';

export function ReplyContext({ roomId, eventId, original, onjump }) {
  const [state, setState] = useState({ item: original ?? null, failed: false });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (original) {
      setState({ item: original, failed: false });
      return undefined;
    }
    let live = true;
    setState({ item: null, failed: false });
    replyPreview(roomId, eventId).then(
      (item) => live && setState({ item, failed: false }),
      () => live && setState({ item: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [roomId, eventId, original, attempt]);
  if (state.failed) {
    return (
      <div class="reply-context reply-unavailable">
        Original message unavailable{' '}
        <button type="button" aria-label="Retry reply preview" onClick={() => setAttempt(attempt + 1)}>
          Retry
        </button>
      </div>
    );
  }
  if (!state.item) return <div class="reply-context muted">Loading original message…</div>;
  const item = state.item;
  const name = item.senderDisplayName || item.senderId;
  return (
    <div class="reply-context">
      <button type="button" class="reply-reference" title="Jump to original message" onClick={onjump}>
        <span class="reply-connector" aria-hidden="true" />
        <Avatar name={name} identity={item.senderId} path={item.senderAvatarPath} size={16} />
        <span class="reply-sender">{name}</span>
        <span class="reply-excerpt">{replyExcerpt(item)}</span>
      </button>
    </div>
  );
}
