// The GIF picker: search results as still pictures, an animation only while a tile is hovered or
// focused, and the chosen GIF staged by the host and handed to `onselect`.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, approveMediaUrl, gifKey, gifSearch, gifMedia, gifAnimation } from '../../host/index.js';

const MAX_STILLS = 2;

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;

function GifTile({ result, busy, picker }) {
  const [picture, setPicture] = useState(null);
  const [failed, setFailed] = useState(false);
  const tile = useRef(null);
  const gone = useRef(false);
  const still = useRef(null);
  const hovers = useRef(0);
  const title = typeof result.title === 'string' ? result.title : '';

  useEffect(() => {
    // Asked for once, when the tile first comes into view.
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      observer.disconnect();
      picker.queueStill(async () => {
        if (gone.current) return;
        try {
          const url = await approveMediaUrl(await gifMedia(result.preview, true, picker.epoch));
          if (!gone.current) setPicture(url);
        } catch {
          if (!gone.current) setFailed(true);
        }
      });
    });
    observer.observe(tile.current);
    return () => {
      gone.current = true;
      observer.disconnect();
    };
  }, []);

  async function animate() {
    if (reducedMotion() || !picture) return;
    if (!still.current) still.current = picture;
    const hover = ++hovers.current;
    picker.animating.current = result.url;
    try {
      const url = await approveMediaUrl(await gifAnimation(result.preview, picker.epoch));
      if (!picker.closed.current && !gone.current && hover === hovers.current && picker.animating.current === result.url) {
        setPicture(url);
      }
    } catch {
      // The still stays.
    }
  }

  function stop() {
    hovers.current += 1;
    if (picker.animating.current === result.url) picker.animating.current = null;
    if (still.current) setPicture(still.current);
  }

  return (
    <button
      type="button"
      class="gif-tile"
      ref={tile}
      title={title}
      aria-label={`Send GIF: ${title}`}
      disabled={busy}
      onClick={() => picker.choose(result)}
      onMouseEnter={animate}
      onMouseLeave={stop}
      onFocus={animate}
      onBlur={stop}
    >
      {picture ? (
        <img src={picture} alt="" loading="lazy" />
      ) : (
        <span class="gif-placeholder">{failed ? 'Preview unavailable' : 'GIF'}</span>
      )}
    </button>
  );
}

export function GifPicker({ epoch, onselect, onconfigure }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [ready, setReady] = useState(null);
  const searches = useRef(0);
  const closed = useRef(false);
  const stills = useRef({ tasks: [], running: 0 });
  const animating = useRef(null);

  function pump() {
    const queue = stills.current;
    while (!closed.current && queue.running < MAX_STILLS && queue.tasks.length) {
      const task = queue.tasks.shift();
      queue.running += 1;
      task().finally(() => {
        queue.running -= 1;
        pump();
      });
    }
  }

  async function search(text) {
    const id = ++searches.current;
    setBusy(true);
    setError('');
    const latest = () => id === searches.current && !closed.current;
    try {
      const list = await gifSearch(text);
      if (latest()) setResults(Array.isArray(list) ? list.filter((r) => r && typeof r.url === 'string') : []);
    } catch (failure) {
      if (latest()) setError(errorText(failure));
    } finally {
      if (latest()) setBusy(false);
    }
  }

  async function choose(result) {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      const attachment = await gifMedia(result.url, false, epoch);
      if (closed.current) return;
      await onselect(attachment);
    } catch (failure) {
      if (!closed.current) setError(errorText(failure));
    } finally {
      if (!closed.current) setBusy(false);
    }
  }

  useEffect(() => {
    gifKey(null).then(
      (answer) => {
        if (closed.current) return;
        const available = answer === true;
        setReady(available);
        if (available) search('');
      },
      (failure) => !closed.current && setError(errorText(failure)),
    );
    return () => {
      closed.current = true;
      searches.current += 1;
      stills.current.tasks = [];
    };
  }, []);

  const picker = {
    epoch,
    closed,
    animating,
    choose,
    queueStill: (task) => {
      if (closed.current) return;
      stills.current.tasks.push(task);
      pump();
    },
  };

  return (
    <div class="gif-picker">
      <form
        class="gif-search"
        onSubmit={(event) => {
          event.preventDefault();
          if (!busy && ready === true) search(query);
        }}
      >
        <input
          type="search"
          placeholder="Search GIFs"
          aria-label="Search GIFs"
          maxLength={200}
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        <button type="submit" disabled={busy || ready !== true}>
          Search
        </button>
      </form>
      <p class="muted gif-credit">Powered by Klipy · Still previews keep browsing light.</p>
      {ready === false && (
        <div class="notice gif-key-notice">
          <p>GIF search needs a provider key. Set it once in Playback settings.</p>
          {onconfigure && (
            <button type="button" onClick={onconfigure}>
              Configure GIF search
            </button>
          )}
        </div>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {busy && <p class="muted">Loading…</p>}
      <div class="gif-grid">
        {results.map((result) => (
          <GifTile key={result.url} result={result} busy={busy} picker={picker} />
        ))}
      </div>
    </div>
  );
}
