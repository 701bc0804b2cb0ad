// The passage to the native side. The host installs a WebKit script-message handler named "tovan"
// that answers with a promise, and delivers its events by calling window.__tovanEvent(name, payload).
//
// Messages the page posts (one JSON object each):
//   {kind: "invoke", command, args}   -> the command's JSON result; a rejection carries the failure text
//   {kind: "window", action}          -> action: "minimize", "toggleMaximize", "close", "startDrag"
//   {kind: "app", action: "version"}  -> the application's version text
// Local files become loadable through the host's asset scheme: window.__TOVAN_ASSET_BASE__ (set by the
// host's start-up script when it differs) followed by the percent-encoded path.

const listeners = new Map();

function handler() {
  const h = globalThis.window?.webkit?.messageHandlers?.tovan;
  if (!h) throw new Error('The native host is not available');
  return h;
}

export function invokeHost(command, args = {}) {
  try {
    return Promise.resolve(handler().postMessage({ kind: 'invoke', command, args }));
  } catch (failure) {
    return Promise.reject(failure);
  }
}

export function windowAction(action) {
  try {
    return Promise.resolve(handler().postMessage({ kind: 'window', action }));
  } catch (failure) {
    return Promise.reject(failure);
  }
}

export function appAction(action) {
  try {
    return Promise.resolve(handler().postMessage({ kind: 'app', action }));
  } catch (failure) {
    return Promise.reject(failure);
  }
}

// Subscribes to a host event; gives (asynchronously, like the native subscription) an operation that ends it.
export function listenHost(name, callback) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  const entry = (payload) => callback(payload);
  set.add(entry);
  return Promise.resolve(() => {
    set.delete(entry);
  });
}

function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry(payload);
    } catch (failure) {
      queueMicrotask(() => {
        throw failure;
      });
    }
  }
}

if (typeof window !== 'undefined') {
  window.__tovanEvent = (name, payload) => deliver(name, payload);
}

export function assetUrl(path) {
  const base = (typeof window !== 'undefined' && window.__TOVAN_ASSET_BASE__) || 'asset://localhost/';
  return base + encodeURIComponent(path);
}
