import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, errorText } from '../host/index.js';
import {
  CATEGORIES, TONES, CATALOG_STEP, PACK_STEP, catalogMatches, packMatches, frequentlyUsed, tonedBases, imageUri, text,
} from '../lib/emoji.js';
import { Avatar } from './Avatar.jsx';

// The catalog is a large file among the page's assets; it is read only when a picker opens.
async function loadCatalog() {
  const response = await fetch('/emoji-catalog.json');
  if (!response.ok) throw new Error(`Emoji catalog unavailable (${response.status})`);
  const catalog = await response.json();
  return Array.isArray(catalog?.entries) ? catalog.entries : [];
}

function EmojiPicture({ entry }) {
  return <img src={`/emoji/${entry.assetKey}.png`} alt={entry.unicode} loading="lazy" decoding="async" draggable={false} width={32} height={32} />;
}

function PackTile({ image, pack, stickers, busy, onpick }) {
  const size = stickers ? 72 : 28;
  const description = text(image.body);
  const label = `${text(pack?.name)} · ${description}`;
  return (
    <button type="button" class={stickers ? 'picker-tile sticker-tile' : 'picker-tile'} title={label} aria-label={label} disabled={busy} onClick={onpick}>
      <Avatar name={text(image.shortcode) || description || '?'} uri={imageUri(image)} size={size} square />
    </button>
  );
}

export function EmojiPicker({ roomId, usage = {}, reaction = false, onselect }) {
  const [caller] = useState(() => boundCommandCaller());
  const [entries, setEntries] = useState([]);
  const [packs, setPacks] = useState([]);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [tone, setTone] = useState(0);
  const [mode, setMode] = useState('emoji');
  const [shown, setShown] = useState(CATALOG_STEP);
  const [shownImages, setShownImages] = useState(PACK_STEP);
  const [error, setError] = useState('');
  const [packError, setPackError] = useState('');
  const [busy, setBusy] = useState(false);
  const requests = useRef(0);
  const open = useRef(true);
  const picking = useRef(false);

  const askPacks = () => {
    const request = ++requests.current;
    caller('imagePacksList', { roomId }).then(
      (answer) => {
        if (!open.current || request !== requests.current) return;
        setPacks(Array.isArray(answer?.packs) ? answer.packs : []);
        setPackError('');
      },
      (failure) => {
        if (!open.current || request !== requests.current) return;
        setPackError(`Custom collections: ${errorText(failure)}`);
      },
    );
  };

  useEffect(() => {
    open.current = true;
    loadCatalog().then(
      (list) => open.current && setEntries(list),
      (failure) => open.current && setError(errorText(failure)),
    );
    askPacks();
    return () => {
      open.current = false;
    };
  }, []);

  const stickers = !reaction && mode === 'stickers';
  const bases = useMemo(() => tonedBases(entries), [entries]);
  const catalogList = useMemo(
    () => (stickers ? [] : catalogMatches(entries, { category, search, tone }, bases)),
    [entries, category, search, tone, bases, stickers],
  );
  const imageList = useMemo(() => packMatches(packs, stickers, search), [packs, stickers, search]);
  const frequent = useMemo(
    () => (stickers ? [] : frequentlyUsed(usage, entries, imageList, search)),
    [usage, entries, imageList, search, stickers],
  );

  const pick = async (value, image = null, pack = null) => {
    if (picking.current) return;
    picking.current = true;
    setBusy(true);
    setError('');
    try {
      await onselect(value, image, pack, stickers);
    } catch (failure) {
      if (open.current) setError(errorText(failure));
    } finally {
      picking.current = false;
      if (open.current) setBusy(false);
    }
  };

  const catalogShown = catalogList.slice(0, shown);
  const imagesShown = imageList.slice(0, shownImages);
  return (
    <div class="emoji-picker">
      {packError && (
        <div class="picker-pack-error" role="alert">
          <span>{packError}</span>
          <button type="button" onClick={askPacks}>
            Retry custom emoji
          </button>
        </div>
      )}
      <input
        type="search"
        class="picker-search"
        placeholder="Search emoji, names or shortcodes"
        aria-label="Search emoji"
        value={search}
        onInput={(event) => {
          setSearch(event.currentTarget.value);
          setShown(CATALOG_STEP);
          setShownImages(PACK_STEP);
        }}
      />
      <div class="picker-filters">
        <select aria-label="Emoji category" value={category} onChange={(event) => setCategory(event.currentTarget.value)}>
          <option value="all">All emoji</option>
          {CATEGORIES.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
        <select aria-label="Default skin tone" value={String(tone)} onChange={(event) => setTone(Number(event.currentTarget.value))}>
          {TONES.map(([value, label]) => (
            <option key={value} value={String(value)}>
              {label}
            </option>
          ))}
        </select>
        {!reaction && (
          <select aria-label="Emoji or stickers" value={mode} onChange={(event) => setMode(event.currentTarget.value)}>
            <option value="emoji">Emoji</option>
            <option value="stickers">Stickers</option>
          </select>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="picker-scroll">
        {frequent.length > 0 && (
          <section class="picker-section" aria-label="Frequently used">
            <h3>Frequently used</h3>
            <div class="picker-grid">
              {frequent.map(({ key, entry, image, pack }) =>
                entry ? (
                  <button type="button" key={key} class="picker-tile" title={entry.label} aria-label={entry.label} disabled={busy} onClick={() => pick(key, image, pack)}>
                    <EmojiPicture entry={entry} />
                  </button>
                ) : (
                  <button type="button" key={key} class="picker-tile" title={text(image.body)} aria-label={text(image.body) || key} disabled={busy} onClick={() => pick(key, image, pack)}>
                    <Avatar name={text(image.shortcode) || text(image.body) || '?'} uri={imageUri(image)} size={28} square />
                  </button>
                ),
              )}
            </div>
          </section>
        )}
        {imageList.length > 0 && (
          <section class="picker-section" aria-label={stickers ? 'Stickers' : 'Custom emoji'}>
            <h3>{stickers ? 'Stickers' : 'Custom emoji'}</h3>
            <div class={stickers ? 'picker-grid stickers' : 'picker-grid'}>
              {imagesShown.map(({ image, pack }, index) => (
                <PackTile
                  key={`${index}:${text(pack?.roomId)}:${text(pack?.key)}:${text(image.shortcode)}`}
                  image={image}
                  pack={pack}
                  stickers={stickers}
                  busy={busy}
                  onpick={() => pick(`:${text(image.shortcode)}:`, image, pack)}
                />
              ))}
            </div>
            {imageList.length > shownImages && (
              <button type="button" class="picker-more" onClick={() => setShownImages(shownImages + PACK_STEP)}>
                More custom images
              </button>
            )}
          </section>
        )}
        {!stickers && (
          <section class="picker-section" aria-label="All emoji">
            <h3>All emoji</h3>
            <div class="picker-grid">
              {catalogShown.map((entry) => (
                <button type="button" key={entry.unicode} class="picker-tile" title={entry.label} aria-label={entry.label} disabled={busy} onClick={() => pick(entry.unicode)}>
                  <EmojiPicture entry={entry} />
                </button>
              ))}
            </div>
            {catalogList.length > shown && (
              <button type="button" class="picker-more" onClick={() => setShown(shown + CATALOG_STEP)}>
                {`More emoji · ${catalogList.length - shown} remaining`}
              </button>
            )}
          </section>
        )}
        {stickers && imageList.length === 0 && <p class="muted picker-empty">Add a sticker collection in Room settings → Collections.</p>}
      </div>
    </div>
  );
}
