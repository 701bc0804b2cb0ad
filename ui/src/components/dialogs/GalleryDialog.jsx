import * as s from '../../state/store.js';
import { dialogCloser } from '../../state/dialogs.js';
import { MediaViewer } from '../viewer/MediaViewer.jsx';

export function GalleryDialog({ subject }) {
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
