// Settings → Profile: the Matrix display name and picture, then the shared cosmetics (name colour,
// banner, avatar frame, about text) that other users of this client see.
import { Avatar } from '../Avatar.jsx';
import { BannerCrop } from './BannerCrop.jsx';
import { ColourPicker } from '../appearance/ColourPicker.jsx';
import { bannerGradient, cssColour, drawnCosmetics } from '../../lib/cosmetics.js';

export function ProfileSection({ editor, ownUserId, busy, run }) {
  const e = editor;
  const locked = busy || !e.profileLoaded;
  const fieldsLocked = locked || !e.canEdit;
  const look = drawnCosmetics({
    ...e.cosmetics,
    nameColour: cssColour(e.cosmetics.nameColour),
    bannerStart: cssColour(e.cosmetics.bannerStart),
    bannerEnd: cssColour(e.cosmetics.bannerEnd),
  });
  const shownName = e.edited.displayName || ownUserId;
  const pictureFile = (event) => {
    const chosen = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    e.choosePicture(chosen);
  };
  const bannerFile = (event) => {
    const chosen = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    run(() => e.chooseBanner(chosen));
  };
  return (
    <>
      {e.profileError && (
        <div class="settings-card">
          <p role="alert">{e.profileError}</p>
          <button type="button" disabled={busy} onClick={() => e.load()}>
            Retry profile
          </button>
        </div>
      )}
      <section class="settings-card profile-identity">
        <div class="profile-banner" style={{ background: bannerGradient(look.bannerStart, look.bannerEnd) }}>
          {e.bannerUrl && <img src={e.bannerUrl} alt="Your profile banner" draggable={false} />}
        </div>
        <div class="profile-identity-row">
          {e.filePreview ? (
            <img class="profile-new-avatar" src={e.filePreview} alt="New avatar preview" width={64} height={64} />
          ) : (
            <Avatar
              name={shownName}
              identity={ownUserId}
              path={e.removePicture ? null : e.edited.avatarPath}
              uri={e.removePicture || e.edited.avatarPath ? null : e.edited.avatarMxcUri}
              size={64}
              frame={look.frame}
              frameStart={look.bannerStart}
              frameEnd={look.bannerEnd}
            />
          )}
          <div>
            <strong class="profile-shown-name" style={look.nameColour ? { color: look.nameColour } : undefined}>
              {shownName}
            </strong>
            <small class="muted">{ownUserId}</small>
          </div>
        </div>
        <label class="stacked">
          Display name
          <input
            type="text"
            maxLength={255}
            value={e.edited.displayName}
            disabled={locked}
            onInput={(event) => e.setEdited({ ...e.edited, displayName: event.currentTarget.value })}
          />
        </label>
        <div class="inline-actions">
          <button type="button" class="primary" disabled={locked} onClick={() => run(e.saveProfile)}>
            Save profile
          </button>
          <button type="button" disabled={locked} onClick={e.resetProfile}>
            Reset changes
          </button>
        </div>
        <div class="inline-actions">
          <label class="file-choice">
            Change picture
            <input type="file" accept="image/png,image/jpeg,image/gif" disabled={locked} onChange={pictureFile} />
          </label>
          <button type="button" class="danger" disabled={locked} onClick={e.markRemoval}>
            Remove picture
          </button>
        </div>
      </section>
      <section class="settings-card profile-cosmetics">
        <h3>Shared profile cosmetics</h3>
        {e.cosmeticsError && (
          <div>
            <p role="alert">Cosmetics could not fully load: {e.cosmeticsError}</p>
            <button type="button" disabled={locked} onClick={() => run(e.retryCosmetics)}>
              Retry cosmetics
            </button>
          </div>
        )}
        <p class="muted">Other Tovan Chat users can see these. Banners are public Matrix media.</p>
        {!e.canEdit && <p class="notice">Your homeserver does not currently allow shared cosmetics.</p>}
        <label class="toggle">
          <input
            type="checkbox"
            checked={e.cosmetics.nameColour != null}
            disabled={fieldsLocked}
            onChange={(event) => e.useNameColour(event.currentTarget.checked)}
          />
          <span>Use a custom name colour</span>
        </label>
        {e.cosmetics.nameColour != null && (
          <ColourPicker
            legacy
            label="Name colour"
            value={e.cosmetics.nameColour}
            disabled={fieldsLocked}
            onChange={(v) => e.changeCosmetics({ nameColour: v })}
          />
        )}
        <ColourPicker
          legacy
          label="Banner start"
          value={e.cosmetics.bannerStart}
          disabled={fieldsLocked}
          onChange={(v) => e.changeCosmetics({ bannerStart: v })}
        />
        <ColourPicker
          legacy
          label="Banner end"
          value={e.cosmetics.bannerEnd}
          disabled={fieldsLocked}
          onChange={(v) => e.changeCosmetics({ bannerEnd: v })}
        />
        <label class="stacked">
          Avatar frame
          <select value={e.cosmetics.frame} disabled={fieldsLocked} onChange={(event) => e.changeCosmetics({ frame: event.currentTarget.value })}>
            <option value="none">None</option>
            <option value="ring">Colour ring</option>
            <option value="double">Double ring</option>
          </select>
        </label>
        <label class="stacked">
          About you
          <textarea
            rows={3}
            maxLength={280}
            value={e.cosmetics.bio ?? ''}
            disabled={fieldsLocked}
            onInput={(event) => e.changeCosmetics({ bio: event.currentTarget.value })}
          />
        </label>
        <div class="inline-actions">
          <label class="file-choice">
            Choose banner
            <input type="file" accept="image/png,image/jpeg,image/gif,image/webp" disabled={fieldsLocked} onChange={bannerFile} />
          </label>
          <button type="button" disabled={fieldsLocked} onClick={e.removeBanner}>
            Remove banner
          </button>
        </div>
        {e.pending && (
          <BannerCrop
            pending={e.pending}
            disabled={fieldsLocked}
            setCrop={e.setCrop}
            onReset={() => e.setCrop({ x: 0.5, y: 0.5, zoom: 1 })}
            onCancel={e.cancelBanner}
            onUse={() => run(e.useCrop)}
          />
        )}
        <div class="inline-actions">
          <button type="button" class="primary" disabled={fieldsLocked || !e.changed} onClick={() => run(e.saveCosmetics)}>
            Save cosmetics
          </button>
          <button type="button" disabled={fieldsLocked} onClick={() => run(e.resetCosmetics)}>
            Reset cosmetics
          </button>
          {e.changed && <small class="muted">Unsaved changes</small>}
        </div>
      </section>
    </>
  );
}
