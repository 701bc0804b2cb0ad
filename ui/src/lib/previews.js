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

// The preferences object with the trusted hosts replaced by `hosts`, every other key unchanged.
export function withTrustedHosts(preferences, hosts) {
  const base = isPlainObject(preferences) ? preferences : {};
  return { ...base, [TRUSTED_HOSTS_KEY]: [...hosts] };
}

// The trusted hosts as stored, one a line; empty when the file or the key is missing.
export function trustedHostsText(preferences) {
  const list = isPlainObject(preferences) && Array.isArray(preferences[TRUSTED_HOSTS_KEY]) ? preferences[TRUSTED_HOSTS_KEY] : [];
  return list.filter((entry) => typeof entry === 'string').join('\n');
}

export const EXACT_HOSTNAMES = 'Use exact hostnames';

// The hosts typed one a line: trimmed, lower-cased, empty lines dropped, the first of repeated names
// kept. Anything but a plain host name fails the whole list.
export function parseTrustedHosts(text) {
  const hosts = [];
  for (const line of String(text).split(/\r?\n|\r/)) {
    const host = line.trim().toLowerCase();
    if (!host) continue;
    if (!/^[a-z0-9.-]+$/.test(host) || host.startsWith('.') || host.includes('..')) throw new Error(EXACT_HOSTNAMES);
    if (!hosts.includes(host)) hosts.push(host);
  }
  return hosts;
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
