// What link cards read from a preview and write to the preferences file. DOM-free.
import { isHttpsAddress } from './links.js';

export const PREFERENCES_FILE = 'preferences.json';
export const TRUSTED_HOSTS_KEY = 'embeddedPlaybackHosts';

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The preferences object with `host` trusted for embedded playback: every other key unchanged, the old
// list without repeated names and the host added at the end unless already there. An absent file (null)
// counts as an empty object.
export function withTrustedHost(preferences, host) {
  const base = isPlainObject(preferences) ? preferences : {};
  const old = Array.isArray(base[TRUSTED_HOSTS_KEY]) ? base[TRUSTED_HOSTS_KEY] : [];
  const hosts = [];
  for (const entry of old) if (!hosts.includes(entry)) hosts.push(entry);
  if (!hosts.includes(host)) hosts.push(host);
  return { ...base, [TRUSTED_HOSTS_KEY]: hosts };
}

// The player address of a web-page preview, when it has one a frame may load.
export function playerAddress(preview) {
  return isHttpsAddress(preview?.embed) ? preview.embed : '';
}

// A text field of a preview, or empty when it is missing or not text.
export function previewText(preview, key) {
  const value = preview?.[key];
  return typeof value === 'string' ? value : '';
}

// The media of an X post preview, each with its kind, picture and video address as text.
export function postMedia(preview) {
  const list = Array.isArray(preview?.media) ? preview.media : [];
  return list
    .filter(isPlainObject)
    .map((item) => ({ kind: previewText(item, 'kind'), image: previewText(item, 'image'), url: previewText(item, 'url') }));
}
