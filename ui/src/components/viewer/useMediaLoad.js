import { useEffect, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, approveMediaUrl, imageActions, saveMedia, errorText } from '../../host/index.js';
import { resolveMediaPath } from '../../state/media.js';

function bytesToBlob(data, type) {
  if (data instanceof Blob) return data;
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return new Blob([data], { type });
  if (Array.isArray(data)) return new Blob([new Uint8Array(data)], { type });
  throw new Error('Could not read image');
}

// Loads the shown item: a staged attachment from its bytes, anything else from its approved local copy.
// `token` changes whenever the shown item does, so late answers for an earlier item are dropped.
export function useMediaLoad(content, index) {
  const staged = Boolean(content.draftAttachmentId);
  const token = useRef(0);
  const [load, setLoad] = useState({ loading: true, error: '', url: '', path: '', failedDecode: false });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    const mine = ++token.current;
    let objectUrl = '';
    setLoad({ loading: true, error: '', url: '', path: '', failedDecode: false });
    (async () => {
      if (staged) {
        const data = await imageActions().draft(content.draftAttachmentId);
        if (mine !== token.current) return;
        objectUrl = URL.createObjectURL(bytesToBlob(data, content.contentType || 'image/png'));
        setLoad({ loading: false, error: '', url: objectUrl, path: '', failedDecode: false });
        return;
      }
      const path = await resolveMediaPath(content, boundCommandCaller());
      const url = await approveMediaUrl(path);
      if (mine === token.current) setLoad({ loading: false, error: '', url, path, failedDecode: false });
    })().catch((failure) => {
      if (mine === token.current) setLoad({ loading: false, error: errorText(failure), url: '', path: '', failedDecode: false });
    });
    return () => {
      token.current += 1;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [index, content.mxcUri, content.localPath, content.sourceJson, content.draftAttachmentId, attempt]);

  return {
    load,
    token,
    // What the other parts of the viewer start afresh on: a new item or a retried load.
    shownKey: [index, content.mxcUri, content.localPath, content.sourceJson, content.draftAttachmentId, attempt],
    retry: () => setAttempt(attempt + 1),
    failedDecode: () => setLoad((l) => ({ ...l, failedDecode: true })),
  };
}

// Copying and saving the loaded item, with their progress and the last failure.
export function useMediaActions(content, loaded, loadedImage) {
  const { load, token, shownKey } = loaded;
  const [flags, setFlags] = useState({ saving: false, copying: false, copied: false, saved: '', actionError: '' });

  useEffect(() => {
    setFlags({ saving: false, copying: false, copied: false, saved: '', actionError: '' });
  }, shownKey);

  const save = async () => {
    if (!load.path || flags.saving) return;
    const mine = token.current;
    setFlags((f) => ({ ...f, saving: true, copied: false, saved: '', actionError: '' }));
    try {
      // The host answers where it saved the file, or false when the dialog was cancelled.
      const place = await saveMedia(load.path, content.fileName || content.body || 'image.png');
      if (mine === token.current && place) {
        setFlags((f) => ({ ...f, saved: typeof place === 'string' ? `Image saved to ${place}` : 'Image saved' }));
      }
    } catch (failure) {
      if (mine === token.current) setFlags((f) => ({ ...f, actionError: errorText(failure) }));
    } finally {
      setFlags((f) => ({ ...f, saving: false }));
    }
  };

  const copy = async () => {
    if (!loadedImage || flags.copying) return;
    const mine = token.current;
    setFlags((f) => ({ ...f, copying: true, copied: false, saved: '', actionError: '' }));
    try {
      await imageActions().copy(load.path || null, content.draftAttachmentId ?? null);
      if (mine === token.current) setFlags((f) => ({ ...f, copied: true }));
    } catch (failure) {
      if (mine === token.current) setFlags((f) => ({ ...f, actionError: errorText(failure) }));
    } finally {
      if (mine === token.current) setFlags((f) => ({ ...f, copying: false }));
    }
  };

  return { flags, save, copy };
}
