// What the page does with one message (copy, reply, edit, bookmark, delete, forward, pin) and with links.
import * as host from '../host/index.js';
import { callCommand, boundCommandCaller, imageActions } from '../host/index.js';
import * as s from './store.js';
import { messagePermalink, parseMatrixLink } from '../lib/links.js';
import { resolveMediaPath } from './media.js';
import { runAction } from './status.js';
import { openDialog, dialogCloser, closeDialog } from './dialogs.js';
import { refreshRooms } from './rooms.js';
import { startEdit, focusComposer } from './composer.js';
import { openRoom } from './navigation.js';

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
    case 'react':
      s.dialogText.value = '';
      openDialog('reaction', item);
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
  s.discoveryRefresh.value++;
}

// A media result of the discovery page opened in the viewer, with the pictures sent alongside it.
export async function openGallery(record) {
  const open = s.counters.open;
  const view = s.view.value;
  const events = await callCommand('timeline', { roomId: record.roomId, eventId: record.eventId, limit: 20 });
  if (open !== s.counters.open || view !== s.view.value) return;
  const list = Array.isArray(events) ? events : [];
  const event = list.find((e) => e.eventId === record.eventId);
  if (!event || event.content?.kind !== 'media') throw new Error('This attachment is no longer available');
  const items = event.visualGroupId
    ? list.filter((e) => e.content?.kind === 'media' && e.visualGroupId === event.visualGroupId)
    : [event];
  openDialog('gallery', { items, index: Math.max(0, items.indexOf(event)) });
}

// Jump from a search or saved result to its message, when the room is one of the user's.
export async function jumpToRecord(record) {
  const room = s.rooms.value.find((r) => r.id === record?.roomId);
  if (!room) {
    s.status.value = 'Join this room before opening the message.';
    return;
  }
  await openRoom(room, record.eventId);
}

export async function followLink(url) {
  const open = s.counters.open;
  const link = parseMatrixLink(url);
  if (link?.userId) {
    const answer = await callCommand('openOrCreateDirectRoom', { userId: link.userId });
    await refreshRooms();
    if (open !== s.counters.open) return;
    const room = s.rooms.value.find((r) => r.id === answer?.roomId);
    if (room) await openRoom(room);
    return;
  }
  if (link?.roomId) {
    const room = s.rooms.value.find((r) => r.id === link.roomId);
    if (room) {
      await openRoom(room, link.eventId ?? null);
      return;
    }
  }
  if (link?.roomId) {
    openDialog('join', link);
    return;
  }
  await host.openLink(url);
}

// What a dialog does with a room it joined: made when the dialog is drawn, it refreshes the room
// list and opens the room (at the permalink's event), unless another dialog came meanwhile.
export function joinedHandler() {
  const { generation, key, subject } = s.dialog.value;
  const eventId = key === 'join' ? subject?.eventId ?? null : null;
  return async (roomId) => {
    await refreshRooms();
    if (s.dialog.value.generation !== generation) return;
    const room = s.rooms.value.find((r) => r.id === roomId);
    if (!room) throw new Error('The room was joined. Waiting for sync; try Open again.');
    closeDialog(true);
    await openRoom(room, eventId);
  };
}

export function handleLink(url) {
  runAction(() => followLink(url));
}
