// Dialogs, the message context menu, message actions and links.
import * as host from '../host/index.js';
import { callCommand, errorText, boundCommandCaller, imageActions } from '../host/index.js';
import * as s from './store.js';
import { messagePermalink, parseMatrixLink } from '../lib/links.js';
import { resolveMediaPath } from './media.js';
import { startEdit, composerDom } from './composer.js';

// Late imports avoid a cycle at module start.
let actions = null;
export function bindActions(a) {
  actions = a;
}

export function openDialog(key, subject = null) {
  s.toolsOpen.value = false;
  s.dialogBusy.value = false;
  s.dialog.value = { key, subject, generation: s.dialog.value.generation + 1 };
}

export function closeDialog(force = false) {
  if (!force && (s.busy.value || s.dialogBusy.value)) {
    s.status.value = 'Wait for the current action to finish.';
    return;
  }
  s.dialog.value = { ...s.dialog.value, key: '', subject: null };
}

// Closes the dialog open now, and only that one.
export function dialogCloser() {
  const generation = s.dialog.value.generation;
  return () => {
    if (s.dialog.value.generation === generation) closeDialog(true);
  };
}

export function openContextMenu(item, x, y) {
  s.contextMenu.value = {
    item,
    x: Math.min(x, window.innerWidth - 240),
    y: Math.min(y, window.innerHeight - 370),
    returnFocus: document.activeElement,
  };
}

export function closeContextMenu() {
  const menu = s.contextMenu.value;
  if (!menu) return;
  s.contextMenu.value = null;
  const back = menu.returnFocus;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

export function focusComposer() {
  requestAnimationFrame(() => composerDom.field?.focus());
}

export function isOwnEditable(item) {
  const content = item?.content ?? {};
  return (
    item?.senderId === s.snapshot.value.account?.userId &&
    (content.kind === 'text' || content.kind === 'media') &&
    !content.isSticker
  );
}

async function copyText(text) {
  await navigator.clipboard.writeText(text);
}

export async function messageAction(action, item) {
  switch (action) {
    case 'copy-image': {
      const actionsForImage = imageActions();
      const path = await resolveMediaPath(item.content, boundCommandCaller());
      await actionsForImage.copy(path, null);
      s.status.value = 'Image copied';
      return;
    }
    case 'copy':
      await copyText(item.content?.caption || item.content?.body || '');
      return;
    case 'link':
      await copyText(messagePermalink(item.roomId, item.eventId));
      return;
    case 'reply':
      s.draft.value = { ...s.draft.value, replyId: item.eventId };
      focusComposer();
      return;
    case 'edit':
      startEdit(item);
      focusComposer();
      return;
    case 'bookmark':
      s.dialogText.value = '';
      openDialog('bookmark', item);
      return;
    case 'delete':
      openDialog('delete', item);
      return;
    case 'forward':
      openDialog('forward', item);
      return;
    case 'pin':
      await callCommand('pinEvent', { roomId: item.roomId, eventId: item.eventId });
      return;
    default:
  }
}

export async function saveBookmark() {
  const close = dialogCloser();
  const subject = s.dialog.value.subject ?? {};
  await callCommand('bookmark', {
    item: {
      roomId: subject.roomId,
      eventId: subject.eventId,
      description: s.dialogText.value,
      roomName: subject.roomName ?? s.openRoom.value?.name ?? '',
      senderId: subject.senderId,
      senderName: subject.senderName ?? subject.senderDisplayName,
      messageTimestamp: subject.messageTimestamp ?? subject.timestampUnixMs,
    },
  });
  close();
}

export async function followLink(url) {
  const open = s.counters.open;
  const link = parseMatrixLink(url);
  if (link?.userId) {
    const answer = await callCommand('openOrCreateDirectRoom', { userId: link.userId });
    await actions.refreshRooms();
    if (open !== s.counters.open) return;
    const room = s.rooms.value.find((r) => r.id === answer?.roomId);
    if (room) await actions.openRoom(room);
    return;
  }
  if (link?.roomId) {
    const room = s.rooms.value.find((r) => r.id === link.roomId);
    if (room) {
      await actions.openRoom(room, link.eventId ?? null);
      return;
    }
  }
  // Rooms this account has not joined open in the system browser until joining is offered here.
  await host.openLink(url);
}

export function handleLink(url) {
  actions.runAction(() => followLink(url));
}

export { errorText };
