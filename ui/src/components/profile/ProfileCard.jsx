// A user's profile card: banner, framed avatar, name in their colour, handle with a copy button, bio
// and, for someone else, "Message". Drawn from the cosmetics cache, which it asks to refresh.
import { useEffect, useState } from 'preact/hooks';
import { Avatar } from '../Avatar.jsx';
import { loadCustomImage } from '../../state/media.js';
import { cosmeticsFor, requestCosmetics } from '../../state/cosmetics.js';
import { bannerGradient, drawnCosmetics } from '../../lib/cosmetics.js';

export function ProfileCard({ user, own, onMessage }) {
  const userId = user?.userId ?? '';
  const look = drawnCosmetics(cosmeticsFor(userId, own));
  const [banner, setBanner] = useState({ key: '', url: '' });
  const [copy, setCopy] = useState('idle');
  const name = user?.name || user?.displayName || userId;
  const bannerKey = `${userId}|${look.bannerMxcUri ?? ''}`;

  useEffect(() => {
    if (userId) requestCosmetics([userId], true);
    setCopy('idle');
  }, [userId]);

  useEffect(() => {
    if (!look.bannerMxcUri) return undefined;
    let live = true;
    loadCustomImage(look.bannerMxcUri, true, 640).then(
      (url) => live && setBanner({ key: bannerKey, url }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [bannerKey]);

  async function copyHandle() {
    try {
      await navigator.clipboard.writeText(userId);
      setCopy('copied');
    } catch {
      setCopy('failed');
    }
  }

  const bannerUrl = banner.key === bannerKey && look.bannerMxcUri ? banner.url : '';
  return (
    <div class="profile-card">
      <div class="profile-card-banner" style={{ background: bannerGradient(look.bannerStart, look.bannerEnd) }}>
        {bannerUrl && <img src={bannerUrl} alt="Profile banner" draggable={false} />}
      </div>
      <div class="profile-card-body">
        <Avatar
          name={name}
          identity={userId}
          path={user?.avatarPath}
          uri={user?.avatarPath ? undefined : user?.avatarMxcUri}
          size={64}
          frame={look.frame}
          frameStart={look.bannerStart}
          frameEnd={look.bannerEnd}
        />
        <h3 style={look.nameColour ? { color: look.nameColour } : undefined}>{name}</h3>
        <div class="handle-row">
          <span>{userId}</span>
          <button type="button" class="icon" aria-label="Copy handle" title="Copy handle" onClick={copyHandle}>
            {copy === 'copied' ? '✓' : '⧉'}
          </button>
        </div>
        {copy === 'failed' && <p role="alert">Could not copy handle</p>}
        {look.bio && <p class="profile-card-bio">{look.bio}</p>}
        {userId !== own && (
          <button type="button" class="primary" onClick={() => onMessage?.(userId)}>
            Message
          </button>
        )}
      </div>
    </div>
  );
}
