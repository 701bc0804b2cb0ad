// The state of the settings page's Profile section, kept while the page is open whichever section is
// shown: the own profile being edited, the shared cosmetics with their revision, and a banner waiting
// for its crop. The page's guard reads `guarded` and `bannerPending`.
import { useEffect, useRef, useState } from 'preact/hooks';
import { prepareBanner } from '../../host/index.js';
import { fileToBase64 } from '../../state/composer.js';
import { loadCustomImage } from '../../state/media.js';
import { COSMETIC_DEFAULTS, CUSTOM_NAME_COLOUR } from '../../lib/cosmetics.js';
import * as store from '../../state/store.js';
import { rememberSavedCosmetics } from '../../state/cosmetics.js';

export const PICTURE_LIMIT = 10485760;
const CENTRE = { x: 0.5, y: 0.5, zoom: 1 };
const EMPTY_PROFILE = { displayName: '', avatarMxcUri: null, avatarPath: null };

const profileOf = (answer) => ({
  displayName: typeof answer?.displayName === 'string' ? answer.displayName : '',
  avatarMxcUri: answer?.avatarMxcUri ?? null,
  avatarPath: answer?.avatarPath ?? null,
});

export function useProfileEditor({ command, ownUserId, baseline, alive, setStatus }) {
  const [saved, setSaved] = useState(EMPTY_PROFILE);
  const [edited, setEdited] = useState(EMPTY_PROFILE);
  const [file, setFile] = useState(null);
  const [filePreview, setFilePreview] = useState('');
  const [removePicture, setRemovePicture] = useState(false);
  const [profileLoaded, setProfileLoaded] = useState(false);
  const [profileError, setProfileError] = useState('');
  const [savedCosmetics, setSavedCosmetics] = useState(COSMETIC_DEFAULTS);
  const [cosmetics, setCosmetics] = useState({ ...COSMETIC_DEFAULTS });
  const [revision, setRevision] = useState(null);
  const [canEdit, setCanEdit] = useState(false);
  const [cosmeticsError, setCosmeticsError] = useState('');
  const [changed, setChanged] = useState(false);
  const [bannerUrl, setBannerUrl] = useState('');
  const [pending, setPending] = useState(null); // { file, base64, crop, preview }
  const previews = useRef(new Set());
  const bannerRequest = useRef(0);

  useEffect(
    () => () => {
      for (const url of previews.current) URL.revokeObjectURL(url);
      previews.current.clear();
    },
    [],
  );

  function releasePreview() {
    if (filePreview) {
      URL.revokeObjectURL(filePreview);
      previews.current.delete(filePreview);
    }
    setFilePreview('');
  }

  async function showBanner(uri) {
    const request = ++bannerRequest.current;
    setBannerUrl('');
    if (!uri) return;
    try {
      const url = await loadCustomImage(uri, true, 640);
      if (alive.current && request === bannerRequest.current) setBannerUrl(url);
    } catch {
      // The banner stays empty; the gradient still shows.
    }
  }

  async function loadCosmetics(over) {
    setCosmeticsError('');
    setCanEdit(false);
    try {
      const answer = await command('cosmeticsGet', {});
      if (!alive.current) return;
      setCanEdit(answer?.canEdit === true);
      setCosmeticsError(typeof answer?.capabilityError === 'string' ? answer.capabilityError : '');
      setRevision(answer?.revision ?? null);
      const record = { ...over, ...(answer?.cosmetics && typeof answer.cosmetics === 'object' ? answer.cosmetics : {}) };
      setCosmetics(record);
      setSavedCosmetics(record);
      baseline('cosmetics', record);
      showBanner(record.bannerMxcUri);
    } catch (failure) {
      if (alive.current) setCosmeticsError(failure instanceof Error ? failure.message : String(failure));
    }
  }

  // Outside the page's action runner: the rest of the page stays usable meanwhile.
  async function load() {
    setProfileError('');
    setProfileLoaded(false);
    try {
      const answer = profileOf(await command('getProfile', {}));
      if (alive.current) {
        setSaved(answer);
        setEdited(answer);
        baseline('profile', { name: answer.displayName, file: null, removePicture: false });
        setProfileLoaded(true);
      }
    } catch (failure) {
      if (alive.current) setProfileError(failure instanceof Error ? failure.message : String(failure));
    }
    if (alive.current) await loadCosmetics({ ...COSMETIC_DEFAULTS });
  }

  function choosePicture(chosen) {
    if (!chosen) return;
    if (chosen.size > PICTURE_LIMIT) {
      setStatus('Choose an avatar up to 10 MiB');
      return;
    }
    releasePreview();
    const url = URL.createObjectURL(chosen);
    previews.current.add(url);
    setFile(chosen);
    setFilePreview(url);
    setRemovePicture(false);
  }

  function markRemoval() {
    releasePreview();
    setFile(null);
    setRemovePicture(true);
  }

  async function saveProfile() {
    let next = { ...edited };
    if (next.displayName !== saved.displayName) {
      await command('setDisplayName', { displayName: next.displayName });
      setSaved((old) => ({ ...old, displayName: next.displayName }));
    }
    if (removePicture) {
      await command('removeAvatar', {});
      next = { ...next, avatarMxcUri: null, avatarPath: null };
      setEdited(next);
      setSaved((old) => ({ ...old, avatarMxcUri: null, avatarPath: null }));
      setRemovePicture(false);
    }
    if (file) {
      if (file.size > PICTURE_LIMIT) throw new Error('Choose an avatar up to 10 MiB');
      const contentBase64 = await fileToBase64(file);
      const answer = await command('uploadAvatar', { contentType: file.type, sizeBytes: file.size, contentBase64 });
      next = { ...next, avatarMxcUri: answer?.mxcUri ?? null, avatarPath: answer?.localPath ?? null };
      setEdited(next);
      setStatus('Profile picture saved');
      releasePreview();
      setFile(null);
    }
    if (!alive.current) return;
    setSaved(next);
    setEdited(next);
    store.ownProfile.value = { ...store.ownProfile.value, ...next };
    baseline('profile', { name: next.displayName, file: null, removePicture: false });
    setStatus('Profile saved');
  }

  function resetProfile() {
    setEdited({ ...saved });
    releasePreview();
    setFile(null);
    setRemovePicture(false);
  }

  function changeCosmetics(change) {
    setCosmetics((old) => ({ ...old, ...change }));
    setChanged(true);
  }

  const useNameColour = (on) => changeCosmetics({ nameColour: on ? CUSTOM_NAME_COLOUR : null });

  function removeBanner() {
    changeCosmetics({ bannerMxcUri: null });
    bannerRequest.current += 1;
    setBannerUrl('');
  }

  async function chooseBanner(chosen) {
    if (!chosen) return;
    if (chosen.size > PICTURE_LIMIT) throw new Error('Choose a banner up to 10 MiB');
    const base64 = await fileToBase64(chosen);
    const answer = await prepareBanner(base64, CENTRE, true);
    if (!alive.current) return;
    setPending({ file: chosen, base64, crop: { ...CENTRE }, preview: `data:${answer.contentType};base64,${answer.base64}` });
  }

  const setCrop = (crop) => setPending((old) => (old ? { ...old, crop: { ...old.crop, ...crop } } : old));
  const cancelBanner = () => setPending(null);

  async function useCrop() {
    const waiting = pending;
    if (!waiting) return;
    const prepared = await prepareBanner(waiting.base64, waiting.crop, false);
    const uploaded = await command('imageUpload', prepared);
    if (!alive.current) return;
    setCosmetics((old) => ({ ...old, bannerMxcUri: uploaded?.mxcUri ?? null }));
    bannerRequest.current += 1;
    setBannerUrl(`data:${prepared.contentType};base64,${prepared.base64}`);
    setPending(null);
    setChanged(true);
    setStatus('Banner uploaded. Save cosmetics to publish it.');
  }

  async function saveCosmetics() {
    const record = { ...cosmetics };
    const answer = await command('cosmeticsSave', { userId: ownUserId, expectedRevision: revision, cosmetics: record });
    rememberSavedCosmetics(ownUserId, record);
    if (!alive.current) return;
    setRevision(answer?.revision ?? null);
    setChanged(false);
    setSavedCosmetics(record);
    baseline('cosmetics', record);
    setStatus('Profile cosmetics saved');
  }

  async function resetCosmetics() {
    setCosmetics({ ...savedCosmetics });
    setChanged(false);
    setPending(null);
    await showBanner(savedCosmetics.bannerMxcUri);
  }

  const retryCosmetics = () => loadCosmetics({ ...cosmetics });

  return {
    saved,
    edited,
    setEdited,
    file,
    filePreview,
    removePicture,
    profileLoaded,
    profileError,
    cosmetics,
    canEdit,
    cosmeticsError,
    changed,
    bannerUrl,
    pending,
    bannerPending: pending !== null,
    guarded: {
      profile: { name: edited.displayName, file: file ? [file.name, file.size, file.lastModified] : null, removePicture },
      cosmetics,
    },
    load,
    choosePicture,
    markRemoval,
    saveProfile,
    resetProfile,
    changeCosmetics,
    useNameColour,
    removeBanner,
    chooseBanner,
    setCrop,
    cancelBanner,
    useCrop,
    saveCosmetics,
    resetCosmetics,
    retryCosmetics,
  };
}
