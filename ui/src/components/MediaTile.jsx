import { useEffect, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, approveMediaUrl, saveMedia, errorText } from '../host/index.js';
import { resolveMediaPath, whenNearViewport } from '../state/media.js';
import { imageBox } from '../lib/gallery.js';
import { Icon } from './Icon.jsx';

export function MediaTile({ content, label, onclick }) {
  const [caller] = useState(() => boundCommandCaller());
  const [state, setState] = useState({ path: '', url: '', error: '', loading: false });
  const token = useRef(0);
  const running = useRef(null);
  const element = useRef(null);
  // What is loaded for the content shown now. Kept beside the state because the loader runs from
  // effects of the same render that clears it, where the state still holds the earlier picture.
  const loaded = useRef(null);
  const kind = content.mediaKind;

  useEffect(() => {
    token.current += 1;
    running.current = null;
    loaded.current = null;
    setState({ path: '', url: '', error: '', loading: false });
  }, [content.localPath, content.mxcUri, content.sourceJson]);

  const load = () => {
    if (running.current) return running.current;
    if (loaded.current) return Promise.resolve(loaded.current.path);
    const mine = ++token.current;
    setState((st) => ({ ...st, loading: true, error: '' }));
    const job = (async () => {
      const path = await resolveMediaPath(content, caller);
      const url = await approveMediaUrl(path);
      if (mine === token.current) {
        loaded.current = { path, url };
        setState({ path, url, error: '', loading: false });
      }
      return path;
    })();
    running.current = job;
    job.catch((failure) => {
      if (mine === token.current) setState({ path: '', url: '', error: errorText(failure), loading: false });
    }).finally(() => {
      if (running.current === job) running.current = null;
    });
    return job;
  };

  useEffect(() => {
    if (kind !== 'Image' || !element.current) return undefined;
    const handle = whenNearViewport(element.current, () => load().catch(() => {}));
    return () => handle.destroy();
  }, [kind, content.localPath, content.mxcUri, content.sourceJson]);

  const save = async () => {
    try {
      const path = state.path || (await load());
      await saveMedia(path, content.body || 'attachment');
    } catch (failure) {
      setState((st) => ({ ...st, error: errorText(failure) }));
    }
  };

  const box = imageBox(content);
  let body;
  if (kind === 'Image' && content.isSticker) {
    // A sticker is drawn whole at its own size within the sticker bounds, whatever its info says,
    // and is no attachment: no viewer, no download button.
    body = state.url ? (
      <img class="sticker-image" src={state.url} alt={content.body || 'Sticker'} draggable={false} />
    ) : (
      <span class="media-placeholder sticker-placeholder">{state.loading ? 'Loading sticker…' : 'Sticker'}</span>
    );
  } else if (kind === 'Image') {
    const picture = state.url ? (
      <img src={state.url} alt={content.caption || 'Image attachment'} draggable={false} />
    ) : (
      <span class="media-placeholder">{state.loading ? 'Loading image…' : 'Image attachment'}</span>
    );
    const style = { '--image-width': `${box.width}px`, '--image-ratio': String(box.ratio) };
    const name = label || content.caption || 'View image';
    // Without a viewer to open, a loaded picture is shown as it is; a click only (re)loads it.
    body =
      onclick || !state.url ? (
        <button type="button" class="media-image" aria-label={name} style={style} onClick={() => (onclick ? onclick() : load().catch(() => {}))}>
          {picture}
        </button>
      ) : (
        <div class="media-image" role="group" aria-label={name} style={style}>
          {picture}
        </div>
      );
  } else if ((kind === 'Video' || kind === 'Audio') && state.url) {
    body =
      kind === 'Video' ? (
        <video src={state.url} controls preload="metadata">
          <track kind="captions" />
        </video>
      ) : (
        <audio src={state.url} controls preload="metadata" />
      );
  } else {
    body = (
      <button type="button" class="file-card" disabled={state.loading} onClick={() => (kind === 'File' ? save() : load().catch(() => {}))}>
        <span aria-hidden="true">{kind === 'Video' ? '▷ ' : '↓ '}</span>
        <bdi>{content.body}</bdi>
        {state.loading ? ' · Loading…' : ''}
      </button>
    );
  }
  return (
    <div class="media-tile-body" ref={element}>
      {body}
      {state.error && (
        <div class="media-error error" role="alert">
          {state.error}{' '}
          <button type="button" onClick={() => load().catch(() => {})}>
            Retry
          </button>
        </div>
      )}
      {state.url && !content.isSticker && (
        <button type="button" class="media-save icon" aria-label="Download attachment" title="Download attachment" onClick={save}>
          <Icon name="download" size={18} />
        </button>
      )}
    </div>
  );
}
