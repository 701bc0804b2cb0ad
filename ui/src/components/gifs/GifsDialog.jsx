// The "gifs" dialog: the picker for the open room; a chosen GIF goes out alone through the outbox.
import { useState } from 'preact/hooks';
import { callCommand, currentEpoch } from '../../host/index.js';
import * as s from '../../state/store.js';
import { dialogCloser } from '../../state/dialogs.js';
import { refreshTimeline } from '../../state/timeline.js';
import { switchView } from '../../state/navigation.js';
import { setStatus } from '../../state/status.js';
import { GifPicker } from './GifPicker.jsx';

export function GifsDialog() {
  const [close] = useState(() => dialogCloser());
  const [epoch] = useState(() => currentEpoch());
  async function send(attachment) {
    const room = s.openRoom.value;
    if (!room) throw new Error('Open a conversation first');
    const entry = await callCommand('enqueue', { roomId: room.id, text: '', attachments: [attachment], replyId: null });
    await callCommand('retryOutbox', { id: entry?.id });
    close();
    await refreshTimeline();
  }
  function configure() {
    close();
    s.settingsSection.value = 'playback';
    switchView('settings').catch((failure) => setStatus(failure.message));
  }
  return <GifPicker epoch={epoch} onselect={send} onconfigure={configure} />;
}
