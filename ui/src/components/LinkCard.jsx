import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../host/index.js';
import { whenNearViewport } from '../state/media.js';
import { requestLinkPreview, requestPreviewImage, allowedPlayerUrl, trustPlaybackHost } from '../state/previews.js';
import { hostOf } from '../lib/links.js';
import { playerAddress, previewText } from '../lib/previews.js';
import { XPostCard } from './XPostCard.jsx';
import { CardLink } from './CardLink.jsx';

const initial = { preview: null, loading: false, error: '', image: '', player: '', busy: false, consent: false, status: '' };

// The preview card of one https link of a message. With `askFirst` (encrypted rooms) nothing is fetched
// until the user asks: the sender does not learn who reads the message, or when.
export function LinkCard({ url, onlink, askFirst = false }) {
  const [state, setState] = useState(initial);
  const [asked, setAsked] = useState(false);
  const token = useRef(0);
  const alive = useRef(true);
  const element = useRef(null);
  const update = (change) => {
    if (alive.current) setState((st) => ({ ...st, ...change }));
  };

  const load = () => {
    const mine = ++token.current;
    update({ loading: true, error: '' });
    requestLinkPreview(url).then(
      (preview) => {
        if (mine !== token.current) return;
        update({ preview, loading: false, error: '' });
        const image = preview?.kind !== 'x' ? previewText(preview, 'image') : '';
        if (!image) return;
        requestPreviewImage(image).then(
          (asset) => {
            if (mine === token.current) update({ image: asset });
          },
          () => {},
        );
      },
      (failure) => {
        if (mine === token.current) update({ loading: false, error: errorText(failure) });
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      token.current += 1;
    };
  }, []);

  useEffect(() => {
    if (askFirst || !element.current) return undefined;
    const handle = whenNearViewport(element.current, load);
    return () => handle.destroy();
  }, [url, askFirst]);

  const preview = state.preview;
  if (!preview) {
    const waitingForUser = askFirst && !asked && !state.error;
    return (
      <div class="link-card link-placeholder" ref={element} aria-busy={state.loading ? 'true' : 'false'}>
        <span class="link-card-site">{hostOf(url)}</span>
        <CardLink class="link-card-url" url={url} onlink={onlink}>
          {url}
        </CardLink>
        {waitingForUser ? (
          <button
            type="button"
            class="link-card-load"
            onClick={() => {
              setAsked(true);
              load();
            }}
          >
            Load preview
          </button>
        ) : state.error ? (
          <span class="link-card-failed">
            <span class="link-card-error" title={state.error}>
              Preview unavailable
            </span>
            <button type="button" onClick={load}>
              Retry preview
            </button>
          </span>
        ) : (
          <span class="link-card-loading muted">Loading preview…</span>
        )}
      </div>
    );
  }
  if (preview.kind === 'x') return <XPostCard data={preview} onlink={onlink} />;

  const embed = playerAddress(preview);
  const embedHost = hostOf(embed);
  const title = previewText(preview, 'title');
  const description = previewText(preview, 'description');

  const play = async () => {
    update({ busy: true, status: '' });
    try {
      const player = await allowedPlayerUrl(embed);
      update({ player });
    } catch (failure) {
      update({ status: errorText(failure), consent: true });
    } finally {
      update({ busy: false });
    }
  };

  const trust = async () => {
    update({ busy: true });
    try {
      await trustPlaybackHost(embedHost);
      update({ consent: false });
      const player = await allowedPlayerUrl(embed);
      update({ player, status: '' });
    } catch (failure) {
      update({ status: errorText(failure) });
    } finally {
      update({ busy: false });
    }
  };

  if (state.player) {
    return (
      <div class="link-card link-player">
        <iframe
          src={state.player}
          title={title}
          sandbox="allow-scripts allow-same-origin allow-presentation"
          allow="autoplay; encrypted-media; picture-in-picture; fullscreen"
          allowFullScreen
          referrerpolicy="no-referrer"
        />
        <button type="button" class="link-player-close" onClick={() => update({ player: '' })}>
          Close player
        </button>
      </div>
    );
  }

  return (
    <div class="link-card link-page">
      <div class="link-card-text">
        <span class="link-card-site">{previewText(preview, 'site')}</span>
        <CardLink class="link-card-title" url={url} onlink={onlink}>
          {title}
        </CardLink>
        {description && <p class="link-card-description">{description}</p>}
        {embed && (
          <button type="button" class="link-card-play" disabled={state.busy} onClick={play}>
            ▷ Play here
          </button>
        )}
        {state.consent && (
          <div class="link-consent" role="group" aria-label="Embedded playback">
            <p>{`Allow embedded playback from ${embedHost}? This loads a website in the player.`}</p>
            <div class="link-consent-actions">
              <button type="button" class="primary" disabled={state.busy} onClick={trust}>
                Trust this host
              </button>
              <button type="button" onClick={() => update({ consent: false, status: '' })}>
                Cancel
              </button>
              <button type="button" onClick={() => onlink?.(url)}>
                Open in browser
              </button>
            </div>
          </div>
        )}
        {state.status && (
          <p class="link-card-status" aria-live="polite">
            {state.status}
          </p>
        )}
      </div>
      {state.image && <img class="link-card-image" src={state.image} alt="" draggable={false} />}
    </div>
  );
}
