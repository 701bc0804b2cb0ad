import { useMemo } from 'preact/hooks';
import * as s from '../../state/store.js';
import { dialogCloser } from '../../state/dialogs.js';
import { joinedHandler } from '../../state/messages.js';
import { RoomEditor } from '../room-editor/RoomEditor.jsx';

// "Join a room": the room editor in join mode, at the address a permalink named (if any).
export function JoinDialog({ subject }) {
  const onjoined = useMemo(() => joinedHandler(), []);
  const onclose = useMemo(() => dialogCloser(), []);
  return (
    <RoomEditor
      initialAddress={subject?.roomId ?? ''}
      initialVia={Array.isArray(subject?.via) ? subject.via : []}
      initialMode="join"
      onbusy={(busy) => (s.dialogBusy.value = busy)}
      onjoined={onjoined}
      onclose={onclose}
    />
  );
}
