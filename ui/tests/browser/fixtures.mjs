// Rooms and timeline items shaped as the bridge and core give them.
export const ME = '@me:example.org';

export function room(id, name, extra = {}) {
  return {
    id, name, kind: 0, spaceId: null, topic: null, unreadCount: 0, hasMention: false, isEncrypted: false, avatarMxcUri: null,
    avatarPath: null, lastMessageUnixMs: 0, directUserId: null, presence: 'unknown', notificationMode: 'all', ...extra,
  };
}

const BASE = Date.UTC(2026, 2, 10, 9, 0);

export function text(eventId, roomId, minute, body, extra = {}) {
  const { content, ...rest } = extra;
  return {
    eventId, roomId, senderId: '@ann:example.org', senderDisplayName: 'Ann', senderAvatarMxcUri: null, senderAvatarPath: null,
    timestampUnixMs: BASE + minute * 60000, isEncrypted: false, visualGroupId: null, reactions: [], replyToEventId: null,
    isEdited: false, editTimestampUnixMs: 0,
    content: { kind: 'text', body, formattedBody: null, linkPreviews: [], safeHtml: content?.safeHtml ?? escapeHtml(body), ...content },
    ...rest,
  };
}

export function image(eventId, roomId, minute, name, group, { content: more, ...extra } = {}) {
  return text(eventId, roomId, minute, name, {
    visualGroupId: group,
    content: {
      kind: 'media', mediaKind: 'Image', body: name, mxcUri: `mxc://example.org/${name}`, caption: null, formattedCaption: null,
      isEncryptedAttachment: false, sizeBytes: 1000, contentType: 'image/png', width: 800, height: 600, localPath: null,
      sourceJson: null, safeHtml: undefined, ...more,
    },
    ...extra,
  });
}

export function escapeHtml(t) {
  return t.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

export function basicWorld(extra = {}) {
  const rooms = [
    room('!general:example.org', 'General', { lastMessageUnixMs: BASE + 9 * 60000, unreadCount: 2 }),
    room('!dm-bo:example.org', 'Bo', { kind: 1, directUserId: '@bo:example.org', presence: 'online', lastMessageUnixMs: BASE }),
    room('!random:example.org', 'Random', { lastMessageUnixMs: BASE - 60000, unreadCount: 120 }),
  ];
  const timelines = {
    '!general:example.org': [
      text('$g1', '!general:example.org', 0, 'Good morning, everyone'),
      text('$g2', '!general:example.org', 0.5, 'Coffee is ready'),
      text('$g3', '!general:example.org', 5, 'Meeting notes are up', { senderId: ME, senderDisplayName: 'Me Myself' }),
      text('$g4', '!general:example.org', 9, 'Thanks!', { senderId: '@bo:example.org', senderDisplayName: 'Bo' }),
    ],
    '!dm-bo:example.org': [text('$b1', '!dm-bo:example.org', 0, 'hi there', { senderId: '@bo:example.org', senderDisplayName: 'Bo' })],
    '!random:example.org': [text('$r1', '!random:example.org', 0, 'random thought')],
  };
  return { rooms, timelines, readState: { '!general:example.org': { readEventId: '$g2', readers: [] } }, ...extra };
}
