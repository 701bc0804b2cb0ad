// The message search, the saved items and the open room's library: one page whose mode picks the
// command, the filters and the card actions. The core searches; the page builds requests, pages
// through the answers and drives the indexing of a room's older history.
import { useEffect, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, approveMediaUrl, errorText } from '../host/index.js';
import {
  SEARCH_PAGE,
  buildCatalogQuery,
  datesOutOfOrder,
  resultRecord,
  cardSource,
  cardHeading,
  cardTime,
  cardKey,
  thumbnailGlyph,
  indexStatus,
} from '../lib/discovery.js';

const KINDS = ['all', 'images', 'videos', 'files', 'links'];
const ORDERS = [
  ['recent', 'Recently bookmarked'],
  ['oldest', 'Oldest bookmarks'],
  ['message', 'Message date'],
];
const COMMAND = { library: 'library', bookmarks: 'bookmarkSearch', search: 'search' };

function Thumbnail({ record, kind, call, live }) {
  const box = useRef(null);
  const [src, setSrc] = useState(null);
  useEffect(() => {
    const element = box.current;
    let gone = false;
    // Asked for once, when the card first comes into view.
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      observer.disconnect();
      (async () => {
        const answer = await call('libraryThumbnail', { roomId: record.roomId, eventId: record.eventId });
        const path = typeof answer === 'string' ? answer : answer?.localPath ?? answer?.path;
        if (!path) return;
        const url = await approveMediaUrl(path);
        if (!gone && live.current) setSrc(url);
      })().catch(() => {});
    });
    observer.observe(element);
    return () => {
      gone = true;
      observer.disconnect();
    };
  }, []);
  return (
    <div class="library-thumbnail" ref={box}>
      {src ? <img src={src} alt="" loading="lazy" onError={() => setSrc(null)} /> : thumbnailGlyph(kind)}
    </div>
  );
}

export function DiscoveryPage({ mode, room, rooms, app, refresh, onjump, onmedia, onedit, onlink }) {
  const call = useRef(boundCommandCaller()).current;
  const live = useRef(true);
  const run = useRef({ counter: 0, stop: false, indexing: false });
  const [form, setForm] = useState({ query: '', sender: '', from: '', through: '', kind: 'all', conversation: '', order: 'recent' });
  const formRef = useRef(form);
  formRef.current = form;
  const [results, setResults] = useState([]);
  const resultsRef = useRef(results);
  resultsRef.current = results;
  const [total, setTotal] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState('');
  const coverage = app?.coverage ?? {};
  const [cursor, setCursor] = useState(room ? coverage.cursors?.[room.id] ?? null : null);
  const cursorRef = useRef(cursor);
  const [complete, setCompleteState] = useState(Boolean(room && (coverage.completeRooms ?? []).includes(room.id)));
  const completeRef = useRef(complete);
  const setComplete = (value) => {
    completeRef.current = value;
    setCompleteState(value);
  };
  const [needsKeys, setNeedsKeys] = useState(Boolean(room && (coverage.needsKeyRooms ?? []).includes(room.id)));
  const [indexing, setIndexing] = useState(false);
  const [members, setMembers] = useState([]);
  const [removed, setRemoved] = useState(null);

  const moveCursor = (next) => {
    cursorRef.current = next;
    setCursor(next);
  };

  async function runDiscoveryQuery(more = false, overrides = {}) {
    const counter = ++run.current.counter;
    setSearching(true);
    setError('');
    const current = { ...formRef.current, ...overrides };
    try {
      if (datesOutOfOrder(current.from, current.through)) throw new Error('Choose an end date on or after the start date');
      const shown = more ? resultsRef.current.length : 0;
      const answer = await call(COMMAND[mode], buildCatalogQuery(current, mode, room, shown));
      if (counter !== run.current.counter) return;
      const fresh = mode === 'library' ? answer?.items ?? [] : Array.isArray(answer) ? answer : [];
      const list = more ? [...resultsRef.current, ...fresh] : fresh;
      resultsRef.current = list;
      setResults(list);
      setHasMore(mode === 'library' ? answer?.hasMore === true : fresh.length === SEARCH_PAGE);
      setTotal(typeof answer?.total === 'number' ? answer.total : list.length);
    } catch (failure) {
      if (counter === run.current.counter) setError(errorText(failure));
    } finally {
      if (counter === run.current.counter) setSearching(false);
    }
  }

  async function indexOlderHistory() {
    if (!room || run.current.indexing || completeRef.current) return;
    run.current.indexing = true;
    setIndexing(true);
    run.current.stop = false;
    setError('');
    const seen = new Set();
    try {
      for (;;) {
        const from = cursorRef.current;
        const answer = await call('historyPage', { roomId: room.id, from });
        if (Number(answer?.missingKeys) > 0) setNeedsKeys(true);
        const next = answer?.next || null;
        if (next && (next === from || seen.has(next))) throw new Error('History cursor repeated. Indexing stopped safely.');
        seen.add(next);
        moveCursor(next);
        if (!next) setComplete(true);
        if (live.current) runDiscoveryQuery();
        if (run.current.stop || !next || !live.current) break;
      }
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      run.current.indexing = false;
      if (live.current) setIndexing(false);
    }
  }

  async function startIndexing() {
    if (completeRef.current) {
      try {
        await call('resetHistoryCursor', { roomId: room.id });
      } catch (failure) {
        setError(errorText(failure));
        return;
      }
      setComplete(false);
      moveCursor(null);
      setNeedsKeys(false);
    }
    await indexOlderHistory();
  }

  async function loadSavedMessagePreview(item) {
    const counter = run.current.counter;
    setError('');
    try {
      const answer = await call('bookmarkPreview', { roomId: item.roomId, eventId: item.eventId });
      if (counter !== run.current.counter) return;
      if (answer?.encrypted === true) throw new Error('Restore encryption keys to read this message');
      await runDiscoveryQuery();
    } catch (failure) {
      if (counter === run.current.counter) setError(errorText(failure));
    }
  }

  async function removeSavedItem(item) {
    setSearching(true);
    try {
      await call('bookmark', { item, removed: true });
      setRemoved(item);
      await runDiscoveryQuery();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSearching(false);
    }
  }

  async function undoRemove() {
    const item = removed;
    try {
      await call('bookmark', { item });
      setRemoved(null);
      await runDiscoveryQuery();
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  useEffect(() => {
    live.current = true;
    runDiscoveryQuery();
    if (room) {
      call('members', { roomId: room.id }).then(
        (list) => live.current && setMembers(Array.isArray(list) ? list : []),
        () => {},
      );
    }
    if (mode === 'bookmarks') {
      call('syncMetadata', {}).then(
        () => live.current && runDiscoveryQuery(),
        (failure) => live.current && setError(errorText(failure)),
      );
    }
    return () => {
      live.current = false;
      run.current.stop = true;
      run.current.counter++;
    };
  }, []);

  const firstRefresh = useRef(refresh);
  useEffect(() => {
    if (refresh && refresh !== firstRefresh.current) runDiscoveryQuery();
  }, [refresh]);

  const change = (key, rerun) => (event) => {
    const value = event.currentTarget.value;
    formRef.current = { ...formRef.current, [key]: value };
    setForm(formRef.current);
    if (rerun) runDiscoveryQuery(false, { [key]: value });
  };

  const roomsList = rooms ?? [];
  return (
    <div class="content-page discovery">
      <form
        class="search-bar"
        onSubmit={(event) => {
          event.preventDefault();
          runDiscoveryQuery();
        }}
      >
        <input
          aria-label="Search query"
          value={form.query}
          onInput={change('query', false)}
          placeholder={mode === 'bookmarks' ? 'Find a description, sender or message…' : 'Search messages and files…'}
        />
        <button type="submit" class="primary" disabled={searching}>
          Search
        </button>
      </form>
      <div class="discovery-filters">
        {mode === 'library' && (
          <label>
            Type
            <select aria-label="Type" value={form.kind} onChange={change('kind', true)}>
              {KINDS.map((kind) => (
                <option value={kind}>{kind[0].toUpperCase() + kind.slice(1)}</option>
              ))}
            </select>
          </label>
        )}
        {mode !== 'library' && (
          <label>
            Conversation
            <select aria-label="Conversation" value={form.conversation} onChange={change('conversation', true)}>
              <option value="">All conversations</option>
              {roomsList.map((r) => (
                <option value={r.id}>{r.name}</option>
              ))}
            </select>
          </label>
        )}
        {mode === 'bookmarks' && (
          <label>
            Order
            <select aria-label="Order" value={form.order} onChange={change('order', true)}>
              {ORDERS.map(([value, label]) => (
                <option value={value}>{label}</option>
              ))}
            </select>
          </label>
        )}
        {mode !== 'bookmarks' && (
          <>
            <label>
              Sender
              <input list="discovery-senders" placeholder="Anyone" value={form.sender} onInput={change('sender', false)} />
              <datalist id="discovery-senders">
                {members.map((m) => (
                  <option value={m.userId}>{m.displayName || m.userId}</option>
                ))}
              </datalist>
            </label>
            <label>
              From
              <input type="date" value={form.from} onInput={change('from', false)} />
            </label>
            <label>
              Through
              <input type="date" value={form.through} onInput={change('through', false)} />
            </label>
          </>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {removed && (
        <p class="undo-notice">
          Bookmark removed.{' '}
          <button type="button" onClick={undoRemove}>
            Undo
          </button>
        </p>
      )}
      {mode !== 'bookmarks' && (
        <div class="index-controls">
          <p class="index-status muted">{indexStatus(complete, needsKeys)}</p>
          {room &&
            (indexing ? (
              <button type="button" onClick={() => (run.current.stop = true)}>
                Stop after this page
              </button>
            ) : (
              <button type="button" disabled={searching} onClick={startIndexing}>
                {complete ? (
                  'Refresh indexed history'
                ) : (
                  <>
                    Index older history in <bdi>{room.name}</bdi>
                  </>
                )}
              </button>
            ))}
        </div>
      )}
      <p class="muted" role="status">
        {searching ? 'Searching…' : `${total} results`}
      </p>
      <div class={mode === 'library' ? 'result-list library-grid' : 'result-list'}>
        {results.map((result, index) => {
          const record = resultRecord(result);
          const time = cardTime(result);
          const visual = mode === 'library' && (result.kind === 'images' || result.kind === 'videos');
          return (
            <div class="result-card" key={cardKey(result, mode, index)}>
              {visual && <Thumbnail record={record} kind={result.kind} call={call} live={live} />}
              <small class="muted">{cardSource(result, roomsList)}</small>
              <h3>{cardHeading(result)}</h3>
              {result.description && result.body && <p>{result.body}</p>}
              {mode === 'bookmarks' && !result.body && (
                <button type="button" onClick={() => loadSavedMessagePreview(result)}>
                  Load message preview
                </button>
              )}
              {time !== null && <small class="muted">{new Date(time).toLocaleString()}</small>}
              <div class="inline-actions">
                <button type="button" onClick={() => onjump?.(record)}>
                  Jump to message ↗
                </button>
                {mode === 'library' && result.kind !== 'links' && (
                  <button type="button" onClick={() => onmedia?.(record)}>
                    Open media
                  </button>
                )}
                {result.url && (
                  <button type="button" onClick={() => onlink?.(result.url)}>
                    Open link
                  </button>
                )}
                {mode === 'bookmarks' && (
                  <>
                    <button type="button" onClick={() => onedit?.(result)}>
                      Edit description
                    </button>
                    <button type="button" class="danger" disabled={searching} onClick={() => removeSavedItem(result)}>
                      Remove
                    </button>
                  </>
                )}
              </div>
            </div>
          );
        })}
      </div>
      {hasMore && (
        <button type="button" disabled={searching} onClick={() => runDiscoveryQuery(true)}>
          Load more
        </button>
      )}
      {!searching && results.length === 0 && (
        <div class="empty-state">
          {mode === 'bookmarks' ? (
            <>
              <h2>Keep useful things close.</h2>
              <p class="muted">Bookmark a message and add a description to find it quickly.</p>
            </>
          ) : (
            <>
              <h2>No matches yet.</h2>
              <p class="muted">Try another filter or index older history.</p>
            </>
          )}
        </div>
      )}
    </div>
  );
}
