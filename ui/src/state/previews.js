// Link previews for the whole page: the two request queues shared by every card, X videos, the
// embedded player's address and the trusted playback hosts of the preferences file.
import { linkPreview, previewImage, previewVideo, playbackUrl, approveMediaUrl, accessConfiguration } from '../host/index.js';
import { requestQueue } from '../lib/queue.js';
import { PREFERENCES_FILE, withTrustedHost, withTrustedHosts } from '../lib/previews.js';

// Two page fetches and two picture fetches at a time, however many cards are near the view.
export const requestLinkPreview = requestQueue({ places: 2, limit: 256, run: (url) => linkPreview(url) });

export const requestPreviewImage = requestQueue({
  places: 2,
  limit: 128,
  run: async (url) => approveMediaUrl(await previewImage(url)),
});

export async function loadPreviewVideo(url) {
  return approveMediaUrl(await previewVideo(url));
}

export const allowedPlayerUrl = (embed) => playbackUrl(embed);

// Each change is a read of the whole file followed by a write of it; run one after another, two quick
// trusts from different cards (or a trust and the settings page's list) all end up in the file.
let trustTail = Promise.resolve();

function changePreferences(change) {
  const run = trustTail.then(async () => {
    const current = await accessConfiguration(PREFERENCES_FILE);
    await accessConfiguration(PREFERENCES_FILE, change(current));
  });
  trustTail = run.catch(() => {});
  return run;
}

export const trustPlaybackHost = (host) => changePreferences((current) => withTrustedHost(current, host));

export const savePlaybackHosts = (hosts) => changePreferences((current) => withTrustedHosts(current, hosts));
