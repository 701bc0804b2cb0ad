// The cache of other people's profile cosmetics: looked up eight at a time, fresh for a minute,
// answers matched to the current request ID so that a previous account's never count.
import { signal } from '@preact/signals';
import { callCommand } from '../host/index.js';
import { cssColour } from '../lib/cosmetics.js';
import { cosmeticsHidden } from './theme.js';

const FRESH_MS = 60_000;
const PER_CALL = 64;
const PER_LOOKUP = 8;
const KEPT_MAX = 512;
const KEPT_AFTER_CUT = 256;

function newRequestId() {
  return crypto.randomUUID().replaceAll('-', '');
}

export const cosmeticsCache = {
  // user ID -> record, in the order the users were first added; a new Map on each change.
  values: signal(new Map()),
  // The Appearance switch that hides other people's cosmetics.
  hidden: cosmeticsHidden,
  inFlight: new Set(),
  answeredAt: new Map(),
  requestId: newRequestId(),
};

export function resetCosmeticsCache() {
  cosmeticsCache.values.value = new Map();
  cosmeticsCache.inFlight.clear();
  cosmeticsCache.answeredAt.clear();
  cosmeticsCache.requestId = newRequestId();
}

// A record as the cache keeps it: its colours in the style sheet's form.
function drawnRecord(cosmetics) {
  const record = cosmetics && typeof cosmetics === 'object' && !Array.isArray(cosmetics) ? { ...cosmetics } : {};
  for (const key of ['nameColour', 'bannerStart', 'bannerEnd']) if (key in record) record[key] = cssColour(record[key]);
  return record;
}

export function applyCosmeticUpdates(event, now = Date.now()) {
  let values = null;
  for (const entry of event?.cosmeticUpdates ?? []) {
    if (!entry || entry.requestId !== cosmeticsCache.requestId || typeof entry.userId !== 'string') continue;
    cosmeticsCache.inFlight.delete(entry.userId);
    if (entry.error) continue;
    cosmeticsCache.answeredAt.set(entry.userId, now);
    values ??= new Map(cosmeticsCache.values.value);
    values.set(entry.userId, drawnRecord(entry.cosmetics));
  }
  if (values) cosmeticsCache.values.value = values;
}

// The own record the server has just accepted: drawn at once (the own name in the timeline, the card)
// instead of after the next lookup, and fresh from now.
export function rememberSavedCosmetics(userId, cosmetics, now = Date.now()) {
  if (typeof userId !== 'string' || !userId) return;
  const values = new Map(cosmeticsCache.values.value);
  values.set(userId, drawnRecord(cosmetics));
  cosmeticsCache.answeredAt.set(userId, now);
  cosmeticsCache.values.value = values;
}

export async function requestCosmetics(userIds, force = false) {
  const requestId = cosmeticsCache.requestId;
  const now = Date.now();
  const stored = cosmeticsCache.values.value;
  const wanted = [...new Set((userIds ?? []).filter((id) => typeof id === 'string' && id))]
    .filter((id) => !cosmeticsCache.inFlight.has(id))
    .filter((id) => force || !stored.has(id) || now - (cosmeticsCache.answeredAt.get(id) ?? 0) > FRESH_MS)
    .slice(0, PER_CALL);
  for (let i = 0; i < wanted.length; i += PER_LOOKUP) {
    if (cosmeticsCache.requestId !== requestId) return;
    const group = wanted.slice(i, i + PER_LOOKUP);
    for (const id of group) cosmeticsCache.inFlight.add(id);
    try {
      await callCommand('cosmeticsLookup', { requestId, userIds: group });
    } catch {
      for (const id of group) cosmeticsCache.inFlight.delete(id);
    }
  }
  const values = cosmeticsCache.values.value;
  if (values.size > KEPT_MAX) cosmeticsCache.values.value = new Map([...values].slice(-KEPT_AFTER_CUT));
}

// What to draw for a user: nothing of other people's while they are hidden.
export function cosmeticsFor(userId, own) {
  if (cosmeticsCache.hidden.value && userId !== own) return {};
  return cosmeticsCache.values.value.get(userId) ?? {};
}
