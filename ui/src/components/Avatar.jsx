import { useEffect, useState, useId } from 'preact/hooks';
import { approveMediaUrl } from '../host/index.js';
import { loadCustomImage } from '../state/media.js';
import { avatarColour, safeColour, safeFrame } from '../lib/colour.js';
import { avatarInitial } from '../lib/format.js';

// A round picture or initial; frames and their colours are checked, then set as properties.
export function Avatar({ name, identity = '', path, uri, size = 34, frame = 'none', frameStart = '#5865f2', frameEnd = '#9b59d0', square = false }) {
  const [url, setUrl] = useState('');
  const [failed, setFailed] = useState(false);
  const gradient = `avatar-gradient-${useId().replace(/[^a-zA-Z0-9_-]/gu, '')}`;
  useEffect(() => {
    let live = true;
    setUrl('');
    setFailed(false);
    const load = path ? approveMediaUrl(path) : uri ? loadCustomImage(uri) : null;
    load?.then(
      (u) => live && setUrl(u),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [path, uri]);
  const shownFrame = safeFrame(frame);
  const start = safeColour(frameStart, '#5865f2');
  const end = safeColour(frameEnd, '#9b59d0');
  const picture = url && !failed;
  const classes = ['avatar', square && 'emoji-image', picture && 'has-picture', shownFrame === 'ring' && 'avatar-ring', shownFrame === 'double' && 'avatar-double'];
  return (
    <span
      class={classes.filter(Boolean).join(' ')}
      style={{ width: `${size}px`, height: `${size}px`, '--avatar-colour': avatarColour(identity || name) }}
      aria-hidden="true"
    >
      {picture ? (
        <img src={url} alt="" onError={() => setFailed(true)} draggable={false} />
      ) : (
        <span class="avatar-initial" style={{ fontSize: `${Math.max(8, Math.round(size * 0.42))}px` }}>
          {avatarInitial(name)}
        </span>
      )}
      {shownFrame !== 'none' && (
        <svg class="avatar-frame" viewBox="0 0 100 100" aria-hidden="true">
          <defs>
            <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
              <stop offset="0" style={{ stopColor: start }} />
              <stop offset="1" style={{ stopColor: end }} />
            </linearGradient>
          </defs>
          <circle cx="50" cy="50" r="47" fill="none" stroke={`url(#${gradient})`} stroke-width="2" vector-effect="non-scaling-stroke" />
          {shownFrame === 'double' && <circle cx="50" cy="50" r="39" fill="none" stroke={`url(#${gradient})`} stroke-width="1" vector-effect="non-scaling-stroke" />}
        </svg>
      )}
    </span>
  );
}
