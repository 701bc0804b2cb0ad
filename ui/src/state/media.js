// Loading of attachments, small images known by their mxc URI, and reply previews.
import { callCommand, approveMediaUrl } from '../host/index.js';
import { newTransactionId } from '../lib/text.js';

export const UNAVAILABLE = 'This attachment is unavailable. Restore encryption keys or try again.';

export async function resolveMediaPath(content, caller) {
  if (content.localPath) return content.localPath;
  const result = await caller('downloadMedia', {
    body: content.body ?? '',
    mxcUri: content.mxcUri ?? '',
    contentType: content.contentType ?? '',
    sourceJson: content.sourceJson ?? null,
  });
  const path = typeof result === 'string' ? result : result?.localPath;
  if (!path) throw new Error(UNAVAILABLE);
  return path;
}

// Custom images: one shared request per (uri, original, size), answered at once or by a later update.
const imageCache = new Map();
const waiting = new Map();

function settle(requestId) {
  const entry = waiting.get(requestId);
  if (!entry) return null;
  waiting.delete(requestId);
  clearTimeout(entry.timer);
  return entry;
}

export function loadCustomImage(mxcUri, original = false, size = 128) {
  const key = `${mxcUri}|${original}|${size}`;
  if (imageCache.has(key)) return imageCache.get(key);
  const requestId = newTransactionId();
  const pathPromise = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      if (settle(requestId)) reject(new Error('Image request timed out'));
    }, 15000);
    waiting.set(requestId, { resolve, reject, timer });
    callCommand('customMedia', { mxcUri, size, original, requestId }).then(
      (result) => {
        if (result?.localPath && settle(requestId)) resolve(result.localPath);
      },
      (failure) => {
        if (settle(requestId)) reject(failure);
      },
    );
  });
  const load = pathPromise.then((path) => approveMediaUrl(path));
  imageCache.set(key, load);
  if (imageCache.size > 256) imageCache.delete(imageCache.keys().next().value);
  load.catch(() => {
    if (imageCache.get(key) === load) imageCache.delete(key);
  });
  return load;
}

export function applyCustomImageUpdates(event) {
  for (const update of event?.customImageUpdates ?? []) {
    const entry = settle(update?.key);
    if (!entry) continue;
    if (update.localPath) entry.resolve(update.localPath);
    else entry.reject(new Error(update.error || 'Image unavailable'));
  }
}

export function resetCustomImages() {
  for (const id of [...waiting.keys()]) settle(id)?.reject(new Error('Account changed'));
  imageCache.clear();
}

// Reply previews: at most 256 requests, the oldest dropped first; a failed one is forgotten.
const replyPreviews = new Map();

export function replyPreview(roomId, eventId) {
  const key = JSON.stringify([roomId, eventId]);
  if (replyPreviews.has(key)) return replyPreviews.get(key);
  const request = callCommand('replyPreview', { roomId, eventId });
  replyPreviews.set(key, request);
  if (replyPreviews.size > 256) replyPreviews.delete(replyPreviews.keys().next().value);
  request.catch(() => {
    if (replyPreviews.get(key) === request) replyPreviews.delete(key);
  });
  return request;
}

export function clearReplyPreviews() {
  replyPreviews.clear();
}

// Runs `loader` once when `element` first comes near the visible part of the timeline.
export function whenNearViewport(element, loader) {
  const root = element.closest('[role="log"]');
  const height = root?.clientHeight || 600;
  const margin = Math.min(2400, Math.max(1200, 2 * height));
  const observer = new IntersectionObserver(
    (entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        observer.disconnect();
        loader();
      }
    },
    { root: root ?? null, rootMargin: `${margin}px 0px ${margin}px 0px` },
  );
  observer.observe(element);
  return { destroy: () => observer.disconnect() };
}
