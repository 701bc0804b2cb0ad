// The page's only road to the native side: account commands bound to the account epoch, host
// commands, host events and the window operations.
import { invokeHost, listenHost, windowAction, appAction, assetUrl } from './native.js';

let accountEpoch = 0;

export const OLD_RESULT = 'The account changed; the old result was discarded';

export function currentEpoch() {
  return accountEpoch;
}

// Only the snapshot handling calls this, with the epoch of the snapshot it applies.
export function setAccountEpoch(epoch) {
  accountEpoch = epoch;
}

export function errorText(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  if (typeof failure === 'string') return failure;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

function fail(text) {
  return new Error(text);
}

// Host failures come as texts; keep them as errors whose message is that text.
async function host(command, args) {
  try {
    return await invokeHost(command, args);
  } catch (failure) {
    throw fail(errorText(failure));
  }
}

async function sendEnvelope(name, payload, epoch) {
  const result = await host('command', { name, payload: payload ?? {}, epoch });
  if (accountEpoch !== epoch) throw fail(OLD_RESULT);
  return result;
}

export function callCommand(name, payload) {
  return sendEnvelope(name, payload, accountEpoch);
}

export function boundCommandCaller() {
  const epoch = accountEpoch;
  return (name, payload) => sendEnvelope(name, payload, epoch);
}

export function imageActions() {
  const epoch = accountEpoch;
  const guarded = async (command, args) => {
    if (accountEpoch !== epoch) throw fail('The active account changed');
    const result = await host(command, { ...args, epoch });
    if (accountEpoch !== epoch) throw fail('The active account changed');
    return result;
  };
  return {
    draft: (id) => guarded('draft_image', { id }),
    copy: (path, attachmentId) => guarded('copy_image', { path, attachmentId }),
  };
}

export function accessConfiguration(name, value = null) {
  return host('configuration', { name, value: value ?? null });
}

export async function approveMediaUrl(path) {
  const approved = await host('approve_media', { path });
  return assetUrl(approved);
}

export async function chooseAttachments() {
  const epoch = accountEpoch;
  const staged = await host('pick_attachments', { epoch });
  if (accountEpoch !== epoch) throw fail('The account changed; staged attachments stayed in the original account');
  return staged;
}

// Host commands called directly.
export const bootstrap = (resume) => host('bootstrap', resume === undefined ? {} : { resume });
export const signIn = (homeserver, userId, password) => host('sign_in', { homeserver, userId, password });
export const disconnectAccount = (epoch) => host('disconnect_account', { epoch });
export const requestQuit = () => host('request_quit', {});
export const finishQuit = (nonce, cancel) => host('finish_quit', { nonce, cancel });
export const openLink = (url) => host('open_link', { url });
export const saveMedia = (path, name) => host('save_media', { path, name });
export const pasteAttachment = (name, base64, epoch) => host('paste_attachment', { name, base64, epoch });
// Link previews: none depends on the account, so none carries an epoch.
export const linkPreview = (url) => host('link_preview', { url });
export const previewImage = (url) => host('preview_image', { url });
export const previewVideo = (url) => host('preview_video', { url });
export const playbackUrl = (url) => host('playback_url', { url });

// GIF search: readiness and the user's key, search, and the files of a result under the view's epoch.
export const gifKey = (value) => host('gif_key', { value });
export const gifSearch = (query) => host('gif_search', { query });
export const gifMedia = (url, still, epoch) => host('gif_media', { url, still, epoch });
export const gifAnimation = (url, epoch) => host('gif_animation', { url, epoch });

// Start at login: either value null keeps it; answers {enabled, show}.
export const startup = (enabled, show) => host('startup', { enabled, show });
export const prepareBanner = (base64, crop, preview) => host('prepare_banner', { base64, ...crop, ...(preview ? { preview: true } : {}) });

export async function appVersion() {
  try {
    return await appAction('version');
  } catch (failure) {
    throw fail(errorText(failure));
  }
}

// The updater: `action` is status, check, download, install or automatic; answers the update status.
export const updateAction = (action, enabled = null, accept = null) => host('update_action', { action, enabled, accept });

// Popups and the notification sound. `action` is list, select, preview or openFolder; answers the
// sound status {files, selected, playing, error}.
export const soundSettings = (action, file = null) => host('sound_settings', { action, file });
export const testNotification = () => host('test_notification', {});
export const notificationStatus = () => host('notification_status', {});
export const openNotificationSettings = () => host('open_notification_settings', {});

export const listen = listenHost;

export const appWindow = {
  minimize: () => windowAction('minimize'),
  toggleMaximize: () => windowAction('toggleMaximize'),
  close: () => windowAction('close'),
  startDrag: () => windowAction('startDrag'),
};
