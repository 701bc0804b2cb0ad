// The composer's draft, typing notices, sending and staged attachments.
import * as host from '../host/index.js';
import { callCommand, errorText, chooseAttachments } from '../host/index.js';
import * as s from './store.js';
import { newTransactionId } from '../lib/text.js';
import { runAction, setStatus } from './status.js';
import { refreshRooms } from './rooms.js';
import { refreshTimeline } from './timeline.js';
import { dialogCloser } from './dialogs.js';

export const composerDom = { field: null, fit: () => {} };

export function focusComposer() {
  requestAnimationFrame(() => composerDom.field?.focus());
}

let revisionCounter = 0;
let saveTimer = null;
const typing = { room: null, last: 0, timer: null };

function raiseRevision(revision) {
  revisionCounter = Math.max(revisionCounter, revision ?? 0) + 1;
  return revisionCounter;
}

export function setDraft(next) {
  s.draft.value = next;
  draftChanged();
}

export function draftChanged() {
  const d = s.draft.value;
  s.draft.value = { ...d, revision: raiseRevision(d.revision) };
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveCurrentDraft().catch((failure) => setStatus(errorText(failure)));
  }, 350);
  composerDom.fit();
  const room = s.openRoom.value;
  if (room && s.snapshot.value.features?.settings?.sendTyping !== false) {
    const now = Date.now();
    if (now - typing.last > 3000) {
      typing.room = room.id;
      typing.last = now;
      callCommand('typing', { roomId: room.id, typing: true }).catch(() => {});
    }
    clearTimeout(typing.timer);
    typing.timer = setTimeout(stopTyping, 4000);
  }
}

export function stopTyping() {
  clearTimeout(typing.timer);
  typing.timer = null;
  if (typing.room) {
    callCommand('typing', { roomId: typing.room, typing: false }).catch(() => {});
  }
  typing.room = null;
  typing.last = 0;
}

// As the vault keeps it: blank text, no attachment and no reply is no draft at all.
function isEmptyDraft(draft) {
  return (draft.text ?? '').trim() === '' && !(draft.attachments?.length > 0) && (draft.replyId ?? null) === null;
}

function storeDraftCopy(roomId, copy) {
  const snap = s.snapshot.value;
  const features = { ...(snap.features ?? {}) };
  const drafts = { ...(features.drafts ?? {}) };
  if (isEmptyDraft(copy)) delete drafts[roomId];
  else drafts[roomId] = copy;
  features.drafts = drafts;
  s.snapshot.value = { ...snap, features };
}

export async function saveCurrentDraft() {
  clearTimeout(saveTimer);
  saveTimer = null;
  const room = s.openRoom.value;
  if (!room) return;
  const copy = structuredClone(s.draft.value);
  const epoch = s.snapshot.value.epoch;
  await callCommand('saveDraft', { roomId: room.id, draft: copy });
  if (s.snapshot.value.epoch === epoch) storeDraftCopy(room.id, copy);
}

export function cancelDraftTimers() {
  clearTimeout(saveTimer);
  saveTimer = null;
}

export function endEdit() {
  s.edit.value = null;
}

export function startEdit(item) {
  const content = item.content ?? {};
  const text = content.kind === 'media' ? content.caption ?? '' : content.body ?? '';
  s.edit.value = { item, text, transactionId: newTransactionId() };
}

export function composerInput(value) {
  if (s.edit.value) {
    s.edit.value = { ...s.edit.value, text: value, transactionId: newTransactionId() };
    composerDom.fit();
  } else {
    s.draft.value = { ...s.draft.value, text: value };
    draftChanged();
  }
}

export function hasSomethingToSend() {
  const d = s.draft.value;
  return Boolean(s.edit.value) || d.text.trim() !== '' || d.attachments.length > 0;
}

export async function sendComposer() {
  const room = s.openRoom.value;
  if (!room || s.loading.value || s.busy.value || s.sending.value || !hasSomethingToSend()) return;
  stopTyping();
  s.sending.value = true;
  s.status.value = '';
  let waiting = false;
  try {
    const editing = s.edit.value;
    if (editing) {
      const { item, text } = editing;
      await callCommand('editMessage', {
        roomId: room.id,
        eventId: item.eventId,
        body: text,
        transactionId: editing.transactionId || newTransactionId(),
      });
      if (s.edit.value?.item.eventId === item.eventId && s.edit.value.text === text) endEdit();
    } else {
      const d = structuredClone(s.draft.value);
      await saveCurrentDraft();
      const entry = await callCommand('enqueue', {
        roomId: room.id,
        text: d.text,
        attachments: d.attachments,
        replyId: d.replyId,
        revision: d.revision,
      });
      // The entry is stored: the draft goes now, so pressing Send again cannot queue a second copy.
      // Delivery failures stay visible in the outbox.
      if (s.openRoom.value?.id === room.id && s.draft.value.revision === d.revision) {
        s.draft.value = s.emptyDraft();
        const features = { ...(s.snapshot.value.features ?? {}) };
        const drafts = { ...(features.drafts ?? {}) };
        delete drafts[room.id];
        features.drafts = drafts;
        s.snapshot.value = { ...s.snapshot.value, features };
        callCommand('saveDraft', { roomId: room.id, draft: s.emptyDraft() }).catch((failure) => setStatus(errorText(failure)));
      }
      try {
        await callCommand('retryOutbox', { id: entry?.id });
      } catch (failure) {
        setStatus(`${errorText(failure)} · The message waits in the Outbox.`);
        waiting = true;
      }
    }
    try {
      await refreshTimeline();
      await refreshRooms();
    } catch (failure) {
      // With the server away the refresh fails for the same reason the delivery did; the line
      // that says where the message went is the one the user needs.
      if (!waiting) throw failure;
    }
    composerDom.fit();
  } catch (failure) {
    setStatus(errorText(failure));
  } finally {
    s.sending.value = false;
  }
}

export async function addStagedAttachments(roomId, attachments, epoch) {
  if (epoch !== s.snapshot.value.epoch) return;
  const list = Array.isArray(attachments) ? attachments : [];
  if (s.openRoom.value?.id === roomId) {
    s.draft.value = { ...s.draft.value, attachments: [...s.draft.value.attachments, ...list] };
    draftChanged();
    const copy = structuredClone(s.draft.value);
    await callCommand('saveDraft', { roomId, draft: copy });
    storeDraftCopy(roomId, copy);
    return;
  }
  const fresh = await callCommand('snapshot', {});
  if (s.snapshot.value.epoch !== epoch) return;
  const existing = fresh?.features?.drafts?.[roomId] ?? s.emptyDraft();
  const next = { ...existing, attachments: [...(existing.attachments ?? []), ...list], revision: (existing.revision ?? 0) + 1 };
  await callCommand('saveDraft', { roomId, draft: next });
  const features = { ...(fresh?.features ?? {}) };
  features.drafts = { ...(features.drafts ?? {}), [roomId]: next };
  s.snapshot.value = { ...s.snapshot.value, features };
  const name = s.rooms.value.find((r) => r.id === roomId)?.name ?? 'the original conversation';
  setStatus(`Attachments added to ${name}`);
}

export function pickAttachments() {
  const room = s.openRoom.value;
  if (!room) return;
  runAction(async () => {
    const epoch = s.snapshot.value.epoch;
    const staged = await chooseAttachments();
    await addStagedAttachments(room.id, staged, epoch);
  });
}

const PASTE_LIMIT = 20971520;

export function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result ?? '');
      const comma = text.indexOf(',');
      resolve(comma < 0 ? '' : text.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error('Could not read image'));
    reader.readAsDataURL(file);
  });
}

export function pasteAttachments(event) {
  const files = [...(event.clipboardData?.files ?? [])];
  const room = s.openRoom.value;
  if (!files.length || !room) return;
  event.preventDefault();
  if (s.edit.value) {
    setStatus('Finish editing before attaching files.');
    return;
  }
  const epoch = s.snapshot.value.epoch;
  (async () => {
    if (files.length > 100) throw new Error('Add at most 100 attachments at a time');
    const staged = [];
    for (const file of files) {
      if (file.size > PASTE_LIMIT) throw new Error('Pasted files are limited to 20 MiB');
      const base64 = await fileToBase64(file);
      staged.push(await host.pasteAttachment(file.name || 'clipboard.png', base64, epoch));
    }
    await addStagedAttachments(room.id, staged, epoch);
  })().catch((failure) => setStatus(errorText(failure)));
}

export function removeAttachment(id) {
  s.draft.value = { ...s.draft.value, attachments: s.draft.value.attachments.filter((a) => a.id !== id) };
  draftChanged();
}

export function clearReply(runChanged) {
  s.draft.value = { ...s.draft.value, replyId: null };
  if (runChanged) draftChanged();
}

// The last sticker sent: sending the same one to the same room again repeats its transaction ID.
let stickerMemory = { roomId: null, mxcUri: null, transactionId: null };

const objectOrEmpty = (value) => (value && typeof value === 'object' && !Array.isArray(value) ? value : {});

// A pick of the emoji picker: a reaction, a sticker, or text for the draft or the edit; then the use is recorded.
export async function chooseEmoji(text, image, pack, asSticker) {
  const room = s.openRoom.value;
  if (!room) return;
  const close = dialogCloser();
  const dialog = s.dialog.value;
  let used = text;
  if (dialog.key === 'reaction') {
    used = image?.mxcUri || text;
    await callCommand('sendReaction', { roomId: dialog.subject?.roomId, eventId: dialog.subject?.eventId, emoji: used });
    await refreshTimeline();
  } else if (asSticker && image) {
    if (stickerMemory.roomId !== room.id || stickerMemory.mxcUri !== image.mxcUri || !stickerMemory.transactionId) {
      stickerMemory = { roomId: room.id, mxcUri: image.mxcUri, transactionId: newTransactionId() };
    }
    await callCommand('stickerSend', {
      roomId: room.id,
      mxcUri: image.mxcUri,
      body: image.body,
      info: objectOrEmpty(image.info),
      transactionId: stickerMemory.transactionId,
    });
    await refreshTimeline();
  } else {
    const editing = s.edit.value;
    used = image
      ? await callCommand('registerEmoji', { roomId: room.id, image, pack, editingEventId: editing?.item.eventId ?? null })
      : text;
    if (s.edit.value) {
      s.edit.value = { ...s.edit.value, text: s.edit.value.text + used, transactionId: newTransactionId() };
      composerDom.fit();
    } else {
      s.draft.value = { ...s.draft.value, text: s.draft.value.text + used };
      draftChanged();
    }
  }
  await callCommand('emojiUsage', { emoji: image?.mxcUri || used, image: image ?? null, pack: pack ?? null });
  const fresh = await callCommand('snapshot', {});
  s.snapshot.value = { ...fresh, epoch: s.snapshot.value.epoch };
  close();
}
