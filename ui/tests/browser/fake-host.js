// A stand-in for the native host, injected before the page loads. It answers the host commands and the
// core commands of the command channel with the names, payloads and failure texts of the real host,
// records every call in order, and lets a test hold, fail or reshape answers and emit host events.
(() => {
  const config = window.__FAKE_CONFIG__ ?? {};
  // What the real host's start-up script defines: the desktop's interface font.
  if ('interfaceFont' in config) Object.defineProperty(window, '__tovanInterfaceFont', { value: config.interfaceFont });
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const account = {
    accountId: 'acct-1',
    userId: '@me:example.org',
    homeserver: 'https://example.org',
    deviceId: 'DEVICE1',
  };
  const state = {
    epoch: config.epoch ?? 1,
    account: config.signedIn === false ? null : clone(config.account ?? account),
    savedAccount: clone(config.account ?? account),
    paused: Boolean(config.paused),
    hasSavedSession: config.hasSavedSession ?? false,
    restoreError: config.restoreError ?? null,
    password: config.password ?? 'secret',
    features: Object.assign(
      { version: 1, drafts: {}, draftEmoji: {}, outbox: {}, saved: [], settings: {}, notificationModes: {}, emojiUsage: {}, selectedSpaceId: null },
      clone(config.features ?? {}),
    ),
    rooms: clone(config.rooms ?? []),
    invitations: clone(config.invitations ?? []),
    spaces: clone(config.spaces ?? []),
    timelines: clone(config.timelines ?? {}),
    readState: clone(config.readState ?? {}),
    members: clone(config.members ?? {}),
    profile: clone(config.profile ?? { displayName: 'Me Myself', avatarPath: null, avatarMxcUri: null }),
    files: clone(config.files ?? {}),
    picked: clone(config.picked ?? []),
    pageSize: config.pageSize ?? 50,
    directory: clone(config.directory ?? []),
    hierarchies: clone(config.hierarchies ?? {}),
    suggestions: clone(config.suggestions ?? []),
    // Room views by room ID, shaped as the bridge's recorded answer (recorded-answers.json).
    management: clone(config.management ?? {}),
    // Image collection lists by room ID, shaped as the bridge's imagePacksList answer.
    collections: clone(config.collections ?? {}),
    globalRevision: config.globalRevision ?? 'global-1',
    globalListBroken: Boolean(config.globalListBroken),
    uploads: 0,
    cosmetics: Object.assign(
      { record: null, revision: 'revision-none', canEdit: true, capabilityError: null, others: {}, answerLookups: true },
      clone(config.cosmetics ?? {}),
    ),
    // What prepare_banner answers: a 60 × 10 PNG unless a test gives another.
    bannerPng: config.bannerPng ?? 'iVBORw0KGgoAAAANSUhEUgAAADwAAAAKCAIAAABnvaqVAAAAI0lEQVR4nGM4oRE15BDDgLtg1NGDGI06etTRo44eBGhIOhoA4hMFnhO+WaAAAAAASUVORK5CYII=',
    // The indexed history (HistoryRecords), the older pages the bridge gives by room and `from`
    // ("start" for none), library items by room, thumbnails and message previews by event ID.
    history: clone(config.history ?? []),
    historyPages: clone(config.historyPages ?? {}),
    library: clone(config.library ?? {}),
    thumbnails: clone(config.thumbnails ?? {}),
    messagePreviews: clone(config.messagePreviews ?? {}),
    coverage: Object.assign({ indexed: 0, completeRooms: [], cursors: {}, needsKeyRooms: [] }, clone(config.coverage ?? {})),
    // Start at login as the `startup` command keeps it; the launch preference lives in files['window-launch.json'].
    startupEnabled: config.startupEnabled === true,
    // Settings files that do not hold JSON: reading them fails and they stay as they are.
    invalidFiles: new Set(config.invalidFiles ?? []),
    gifKey: config.gifKey ?? null,
    gifDefaultKey: config.gifDefaultKey ?? null,
    gifResults: clone(config.gifResults ?? []),
    gifSearches: clone(config.gifSearches ?? {}),
    version: config.version ?? '0.1.0',
    // The emoji verification of this device: whether a flow is in the bridge's slot, and what the
    // successive polls answer (the last one again and again), shaped as the bridge's VerificationState.
    verificationFlow: false,
    verificationPolls: clone(config.verificationPolls ?? [{ state: 'waiting' }]),
    // This device's encryption safety net, shaped as the bridge's "accountHealth" and
    // "verificationStatus" answers; `recoveryKey` opens the account's secret storage, and
    // "recoveryEnable" answers `newRecoveryKey`.
    health: Object.assign({ backupEnabled: false, backupExists: false, recoveryState: 'Disabled' }, clone(config.health ?? {})),
    verification: Object.assign(
      { deviceId: 'DEVICE1', hasMasterKey: false, hasSelfSigningKey: false, hasUserSigningKey: false, isVerified: false },
      clone(config.verification ?? {}),
    ),
    recoveryKey: config.recoveryKey ?? 'EsTr ecov eryK eyOf theA ccou ntXX',
    newRecoveryKey: config.newRecoveryKey ?? 'EsTn ewRe cove ryKe yFor thisA ccou nt',
    view: null,
    quitNonce: 0,
    pendingQuit: null,
    nextId: 1,
  };
  const calls = [];
  const holds = new Map(); // key -> list of waiting releases
  const holdRequests = new Map(Object.entries(config.holdAtStart ?? {})); // key -> count of calls to hold
  const failures = new Map(); // key -> list of texts (one per call)
  const answers = new Map(); // key -> list of values (one per call)

  const fail = (text) => Promise.reject(text);
  const newId = () => {
    const n = state.nextId++;
    return n.toString(16).padStart(32, '0');
  };

  function snapshot() {
    if (!state.account) {
      return { account: null, epoch: state.epoch, hasSavedSession: state.hasSavedSession };
    }
    return {
      account: clone(state.account),
      epoch: state.epoch,
      sidebarName: `sidebar-${'ab'.repeat(32)}.json`,
      features: clone(state.features),
      coverage: clone(state.coverage),
    };
  }

  function page(roomId, payload) {
    const all = state.timelines[roomId] ?? [];
    const limit = Math.min(Math.max(payload.limit || 1, 1), 100, state.pageSize);
    let end = all.length;
    if (payload.eventId) {
      const index = all.findIndex((e) => e.eventId === payload.eventId);
      if (index < 0) throw 'The linked message is not available';
      end = Math.min(all.length, index + Math.ceil(limit / 2));
    } else if (payload.from) {
      end = Number(payload.from.replace('cursor-', ''));
    }
    const start = Math.max(0, end - limit);
    return { events: clone(all.slice(start, end)), next: start > 0 ? `cursor-${start}` : null };
  }

  const required = (payload, key) => {
    if (typeof payload?.[key] !== 'string') throw `${key} is required`;
    return payload[key];
  };
  const recorded = config.recorded ?? { answers: {}, refusals: {} };
  // A configured view, or the recorded one for this room.
  const managed = (roomId) => {
    joined(roomId);
    state.management[roomId] ??= { ...clone(recorded.answers.roomManagement), roomId };
    return state.management[roomId];
  };
  const isPicture = (base64) => {
    let head = '';
    try {
      head = atob(String(base64 ?? '')).slice(0, 8);
    } catch {
      return false;
    }
    return head.startsWith('\x89PNG') || head.startsWith('\xff\xd8\xff') || head.startsWith('GIF87a') || head.startsWith('GIF89a');
  };
  const joined = (roomId) => {
    if (!state.rooms.some((r) => r.id === roomId)) throw `Room is not joined or is unavailable: ${roomId}`;
  };

  const core = {
    snapshot: () => snapshot(),
    setView: (p) => {
      state.view = { roomId: typeof p.roomId === 'string' ? p.roomId : null, chat: p.chat === true, atBottom: p.atBottom === true };
      return null;
    },
    connection: () => ({ state: 'Connected', lastSync: 1700000000000, consecutiveFailures: 0 }),
    reconnect: () => null,
    rooms: () => clone(state.rooms),
    getProfile: () => clone(state.profile),
    requestVerification: () => {
      state.verificationFlow = true;
      return { flowId: 'flow-1', state: 'waiting' };
    },
    pollVerification: () => {
      if (!state.verificationFlow) throw 'No device verification is in progress.';
      const next = state.verificationPolls.length > 1 ? state.verificationPolls.shift() : state.verificationPolls[0];
      if (next.state === 'done') state.verificationFlow = false;
      return clone(next);
    },
    confirmVerification: () => {
      if (!state.verificationFlow) throw 'The emoji verification is not ready.';
      return { state: 'confirming' };
    },
    cancelVerification: () => {
      state.verificationFlow = false;
      return { state: 'cancelled' };
    },
    // The own picture and shared cosmetics, with the bridge's texts. Lookups answer on their own a
    // moment later from `others` (user ID -> record, or {error}); users not listed have none.
    setDisplayName: (p) => {
      state.profile.displayName = typeof p.displayName === 'string' && p.displayName.trim() ? p.displayName.trim() : null;
      return {};
    },
    uploadAvatar: (p) => {
      const limit = 10485760;
      if (!Number.isInteger(p.sizeBytes) || p.sizeBytes < 1 || p.sizeBytes > limit) throw 'Choose a picture up to 10 MB.';
      const bytes = atob(required(p, 'contentBase64'));
      const heads = { 'image/png': ['\x89PNG\r\n\x1a\n'], 'image/jpeg': ['\xff\xd8\xff'], 'image/gif': ['GIF87a', 'GIF89a'] };
      if (!(heads[p.contentType] ?? []).some((head) => bytes.startsWith(head)) || bytes.length !== p.sizeBytes)
        throw 'The picture contents do not match its declared type or size.';
      const mxcUri = `mxc://example.org/avatar${newId()}`;
      state.profile.avatarMxcUri = mxcUri;
      state.profile.avatarPath = `/cache/avatars/${mxcUri.split('/').pop()}.img`;
      return { mxcUri, localPath: state.profile.avatarPath };
    },
    removeAvatar: () => {
      state.profile.avatarMxcUri = null;
      state.profile.avatarPath = null;
      return {};
    },
    cosmeticsGet: () => ({
      canEdit: state.cosmetics.canEdit,
      capabilityError: state.cosmetics.capabilityError,
      revision: state.cosmetics.revision,
      cosmetics: clone(state.cosmetics.record),
      displayName: state.profile.displayName ?? null,
      avatarMxcUri: state.profile.avatarMxcUri ?? null,
    }),
    cosmeticsSave: (p) => {
      if (typeof p.userId === 'string' && p.userId !== state.account.userId) throw 'You can only change your own profile.';
      if (state.cosmetics.capabilityError) throw state.cosmetics.capabilityError;
      if (!state.cosmetics.canEdit) throw 'Your server does not allow custom profile fields. Shared cosmetics need Matrix 1.16+ profile support.';
      if (typeof p.expectedRevision !== 'string') throw 'expectedRevision is required';
      if (p.expectedRevision !== state.cosmetics.revision) throw 'Your profile cosmetics changed elsewhere. Reload before saving.';
      const record = p.cosmetics;
      if (!record || typeof record !== 'object' || record.version !== 1) throw 'Unsupported profile cosmetics.';
      const colour = (v) => typeof v === 'string' && /^#(?:[0-9a-f]{6}|[0-9a-f]{8})$/i.test(v);
      if ((record.nameColour != null && !colour(record.nameColour)) || !colour(record.bannerStart) || !colour(record.bannerEnd))
        throw 'Use valid profile hex colours.';
      if (!['none', 'ring', 'double'].includes(record.frame) || typeof record.bio !== 'string' || [...record.bio].length > 280)
        throw 'Invalid frame or bio.';
      state.cosmetics.record = { ...(state.cosmetics.record ?? {}), ...clone(record) };
      delete state.cosmetics.record.pronouns;
      state.cosmetics.revision = `revision-${newId()}`;
      return { revision: state.cosmetics.revision };
    },
    cosmeticsLookup: (p) => {
      if (typeof p.requestId !== 'string') throw 'requestId is required';
      if (!p.requestId || new TextEncoder().encode(p.requestId).length > 64) throw 'Invalid profile request ID';
      if (!Array.isArray(p.userIds) || p.userIds.length > 8) throw 'Look up at most eight profiles';
      if (p.userIds.some((id) => typeof id !== 'string')) throw 'Invalid profile ID';
      const epoch = state.epoch;
      if (state.cosmetics.answerLookups) {
        setTimeout(() => {
          const events = p.userIds.map((userId) => {
            const known = state.cosmetics.others[userId];
            const failed = known && typeof known.error === 'string';
            return { requestId: p.requestId, userId, cosmetics: failed ? null : clone(known ?? null), error: failed ? known.error : null };
          });
          fake.emit('matrix-events', { epoch, events: [{ kind: 'syncDelta', cosmeticUpdates: events }] });
        }, 20);
      }
      return {};
    },
    invitations: () => clone(state.invitations),
    spaces: () => clone(state.spaces),
    selectSpace: (p) => {
      if (typeof p.spaceId === 'string' && !state.spaces.some((space) => space.id === p.spaceId)) throw 'Space is not joined';
      state.features.selectedSpaceId = p.spaceId ?? null;
      return null;
    },
    // Pages of config.hierarchies[roomId], one per call; `from` is the page's index.
    spaceHierarchy: (p) => {
      const roomId = required(p, 'roomId');
      if (!roomId.startsWith('!')) throw 'leading sigil is incorrect or missing';
      const pages = state.hierarchies[roomId];
      if (!pages) throw 'the server returned an error: [403 / M_FORBIDDEN] You are not allowed to see this space';
      const index = typeof p.from === 'string' ? Number(p.from) : 0;
      return { rooms: clone(pages[index] ?? []), next: index + 1 < pages.length ? String(index + 1) : null };
    },
    timelinePage: (p) => {
      joined(required(p, 'roomId'));
      return page(p.roomId, p);
    },
    timeline: (p) => {
      joined(required(p, 'roomId'));
      return page(p.roomId, { limit: p.limit, eventId: p.eventId }).events;
    },
    readState: (p) => {
      if (!Array.isArray(p.eventIds) || p.eventIds.length > 100) throw 'At most 100 visible events are supported';
      const rs = state.readState[p.roomId] ?? { readEventId: null, readers: [] };
      return { readEventId: rs.readEventId ?? null, readers: (rs.readers ?? []).filter((r) => p.eventIds.includes(r.eventId)) };
    },
    markRead: (p) => {
      required(p, 'roomId');
      required(p, 'eventId');
      return {};
    },
    publicReceipt: () => ({}),
    receiptProfiles: (p) => {
      required(p, 'roomId');
      required(p, 'requestId');
      if (!Array.isArray(p.userIds) || p.userIds.length > 8) throw 'At most eight reader IDs are allowed';
      return p.userIds.map((userId) => ({ userId, displayName: `Reader ${userId.slice(1, userId.indexOf(':'))}`, avatarPath: null }));
    },
    members: (p) => {
      joined(required(p, 'roomId'));
      return clone(state.members[p.roomId] ?? []);
    },
    saveDraft: (p) => {
      const roomId = required(p, 'roomId');
      const draft = p.draft ?? null;
      if (typeof draft?.text === 'string' && new TextEncoder().encode(draft.text).length > 131072) throw 'Draft exceeds the text limit';
      state.features.drafts[roomId] = clone(draft);
      return null;
    },
    enqueue: (p) => {
      const roomId = required(p, 'roomId');
      const text = typeof p.text === 'string' ? p.text : '';
      const attachments = Array.isArray(p.attachments) ? p.attachments : [];
      if (!text.trim() && !attachments.length) throw 'Cannot send an empty message';
      if (new TextEncoder().encode(text).length > 131072 || attachments.length > 100) throw 'Message exceeds the size limit';
      const entry = { id: newId(), roomId, text, attachments: clone(attachments), replyId: p.replyId ?? null, parts: [], state: 'pending', error: null };
      if (typeof p.revision === 'number') {
        entry.sourceDraft = { text: p.text ?? null, attachments: clone(attachments), replyId: p.replyId ?? null, revision: p.revision };
        // A repeated enqueue of the same draft revision gives the entry that already carries it.
        const same = JSON.stringify(entry.sourceDraft);
        const reusable = Object.keys(state.features.outbox).sort().map((k) => state.features.outbox[k])
          .find((e) => e.roomId === roomId && JSON.stringify(e.sourceDraft ?? null) === same && ['pending', 'sending', 'failed'].includes(e.state));
        if (reusable) return clone(reusable);
      }
      entry.customEmoji = null;
      state.features.outbox[entry.id] = entry;
      return clone(entry);
    },
    retryOutbox: (p) => {
      const id = required(p, 'id');
      const entry = state.features.outbox[id];
      if (!entry) throw 'Outbox entry not found';
      if (entry.state === 'sent') return clone(entry);
      if (fake.deliveryError) {
        entry.state = 'failed';
        entry.error = fake.deliveryError;
        throw fake.deliveryError;
      }
      entry.state = 'sent';
      entry.error = null;
      // A complete delivery removes the room's draft when it is still the one the message was made from.
      const drafts = state.features.drafts;
      if (entry.sourceDraft && drafts[entry.roomId] && JSON.stringify(drafts[entry.roomId]) === JSON.stringify(entry.sourceDraft)) delete drafts[entry.roomId];
      const list = (state.timelines[entry.roomId] ??= []);
      list.push({
        eventId: `$sent${id.slice(-4)}`, roomId: entry.roomId, senderId: state.account.userId, senderDisplayName: state.profile.displayName,
        senderAvatarMxcUri: null, senderAvatarPath: null, timestampUnixMs: Date.now(), isEncrypted: false, visualGroupId: null,
        reactions: [], replyToEventId: entry.replyId, isEdited: false, editTimestampUnixMs: 0,
        content: { kind: 'text', body: entry.text, formattedBody: null, linkPreviews: [], safeHtml: entry.text.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`) },
      });
      return clone(entry);
    },
    discardOutbox: (p) => {
      const id = required(p, 'id');
      if (!state.features.outbox[id]) throw 'Outbox entry not found';
      delete state.features.outbox[id];
      return null;
    },
    typing: (p) => {
      required(p, 'roomId');
      return {};
    },
    pollCreate: (p) => {
      required(p, 'roomId');
      required(p, 'transactionId');
      return { eventId: `$poll${newId().slice(-4)}` };
    },
    pollVote: (p) => {
      required(p, 'transactionId');
      if (!Array.isArray(p.answers)) throw 'Select poll answers';
      return { eventId: `$vote${newId().slice(-4)}` };
    },
    pollEnd: (p) => {
      required(p, 'transactionId');
      if (p.confirmed !== true) throw 'Only the poll creator can confirm ending this poll.';
      return { eventId: `$end${newId().slice(-4)}` };
    },
    // The configured view of the poll (config.polls, by event ID).
    pollPage: (p) => {
      const view = (config.polls ?? {})[p.eventId];
      if (!view) throw 'This poll is unavailable or removed.';
      return view;
    },
    editMessage: (p) => {
      required(p, 'body');
      if (!p.body.trim()) throw 'An edited message cannot be empty.';
      return { eventId: `$edit${newId().slice(-4)}` };
    },
    sendReaction: (p) => {
      if (!p.eventId || !p.emoji) throw 'Event id and emoji are required.';
      return {};
    },
    removeReaction: (p) => {
      if (!p.eventId || !p.emoji) throw 'Event id and emoji are required.';
      return {};
    },
    replyPreview: (p) => {
      const roomId = required(p, 'roomId');
      const eventId = required(p, 'eventId');
      const found = (state.timelines[roomId] ?? []).find((e) => e.eventId === eventId) ?? (config.replyTargets ?? {})[eventId];
      if (!found) throw 'Only joined rooms can be previewed';
      return clone(found);
    },
    downloadMedia: (p) => {
      if (!p.mxcUri) throw 'Media MXC URI is required.';
      return `/cache/media/${p.mxcUri.split('/').pop()}`;
    },
    customMedia: (p) => {
      if (typeof p.requestId !== 'string' || !p.requestId || p.requestId.length > 64) throw 'Invalid image request ID';
      if (!String(p.mxcUri).startsWith('mxc://')) throw 'Only Matrix images are supported.';
      return { localPath: null, pending: true };
    },
    // The core's draft emoji map: a shortcode in use for another picture gets the pack's tag.
    registerEmoji: (p) => {
      const roomId = required(p, 'roomId');
      const shortcode = p.image?.shortcode;
      if (typeof shortcode !== 'string') throw 'shortcode is required';
      if (!/^[A-Za-z0-9_+-]{1,100}$/.test(shortcode)) throw 'Invalid emoji shortcode';
      if (typeof p.image.mxcUri !== 'string') throw 'mxcUri is required';
      if (!/^mxc:\/\/[^/]+\/[A-Za-z0-9_-]+$/.test(p.image.mxcUri)) throw 'Invalid custom emoji reference';
      const map = (state.features.draftEmoji[roomId] ??= {});
      let key = `:${shortcode}:`;
      if (map[key] && map[key].mxcUri !== p.image.mxcUri) key = `:${shortcode}/${String(p.pack?.key ?? 'pack').slice(0, 8)}:`;
      if (Object.keys(map).length >= 128 && !map[key]) throw 'This draft already uses 128 custom emoji';
      map[key] = { description: p.image.body ?? null, mxcUri: p.image.mxcUri, shortcode };
      return key;
    },
    emojiUsage: (p) => {
      if (typeof p.emoji !== 'string') throw 'emoji is required';
      if (p.emoji.length > 1024) throw 'Invalid emoji';
      const entry = { ...(state.features.emojiUsage[p.emoji] ?? {}) };
      entry.count = (entry.count ?? 0) + 1;
      entry.lastUsed = Date.now();
      if (p.image && typeof p.image === 'object') {
        if (typeof p.image.mxcUri !== 'string' || !p.image.mxcUri.startsWith('mxc://')) throw 'Invalid custom emoji reference';
        entry.image = clone(p.image);
        entry.pack = clone(p.pack ?? null);
      }
      state.features.emojiUsage[p.emoji] = entry;
      return null;
    },
    // Sent stickers by transaction ID: the homeserver makes one event of a repeated transaction.
    stickerSend: (p) => {
      const roomId = required(p, 'roomId');
      joined(roomId);
      const mxcUri = required(p, 'mxcUri');
      if (!/^mxc:\/\/[^/]+\/[A-Za-z0-9_-]+$/.test(mxcUri)) throw 'Invalid sticker URI';
      const body = required(p, 'body');
      if ([...body].length > 280) throw 'Sticker description is too long';
      const transactionId = required(p, 'transactionId');
      state.stickers ??= {};
      state.stickers[transactionId] ??= { eventId: `$sticker${newId().slice(-4)}`, roomId, content: { body, url: mxcUri, info: p.info && typeof p.info === 'object' && !Array.isArray(p.info) ? clone(p.info) : {} } };
      return { eventId: state.stickers[transactionId].eventId };
    },
    redactEvent: (p) => {
      required(p, 'roomId');
      required(p, 'eventId');
      const list = state.timelines[p.roomId] ?? [];
      const index = list.findIndex((e) => e.eventId === p.eventId);
      if (index >= 0) list.splice(index, 1);
      return {};
    },
    pinEvent: (p) => {
      required(p, 'roomId');
      required(p, 'eventId');
      return {};
    },
    search: (p) => {
      const query = String(p.query ?? '').toLowerCase();
      const found = state.history
        .filter((r) => (!p.roomId || r.roomId === p.roomId) && String(r.body ?? '').toLowerCase().includes(query))
        .sort((a, b) => b.timestampUnixMs - a.timestampUnixMs);
      const offset = Number(p.offset) || 0;
      return clone(found.slice(offset, offset + 200));
    },
    library: (p) => {
      const roomId = required(p, 'roomId');
      if (!state.rooms.some((r) => r.id === roomId)) throw 'Only joined rooms can be browsed';
      if (p.from != null && p.until != null && p.from >= p.until) throw 'The end date must be on or after the start date';
      const all = (state.library[roomId] ?? []).filter((item) => !p.kind || p.kind === 'all' || item.kind === p.kind);
      const offset = Number(p.offset) || 0;
      const items = all.slice(offset, offset + 30);
      return { items: clone(items), total: all.length, offset, hasMore: offset + items.length < all.length };
    },
    historyPage: (p) => {
      const roomId = required(p, 'roomId');
      const page = state.historyPages[roomId]?.[p.from ?? 'start'];
      if (!page) throw 'History page timed out; resume indexing to retry';
      state.history.push(...clone(page.events ?? []));
      state.coverage.cursors[roomId] = page.next ?? null;
      if (!page.next && !state.coverage.completeRooms.includes(roomId)) state.coverage.completeRooms.push(roomId);
      return clone({ missingKeys: 0, ...page });
    },
    resetHistoryCursor: (p) => {
      const roomId = required(p, 'roomId');
      state.coverage.cursors[roomId] = null;
      state.coverage.completeRooms = state.coverage.completeRooms.filter((id) => id !== roomId);
      return null;
    },
    libraryThumbnail: (p) => clone(state.thumbnails[required(p, 'eventId')] ?? null),
    syncMetadata: () => snapshot(),
    bookmarkSearch: (p) => {
      const body = (item) => state.history.find((r) => r.roomId === item.roomId && r.eventId === item.eventId)?.body;
      return clone(
        state.features.saved
          .filter((item) => !p.roomId || item.roomId === p.roomId)
          .map((item) => (body(item) === undefined ? item : { ...item, body: body(item) })),
      );
    },
    bookmarkPreview: (p) => {
      const roomId = required(p, 'roomId');
      const eventId = required(p, 'eventId');
      if (!state.features.saved.some((e) => e.roomId === roomId && e.eventId === eventId)) throw 'Bookmark not found';
      const preview = state.messagePreviews[eventId];
      if (!preview) throw 'The linked message is not available';
      if (!preview.encrypted) state.history.push(clone(preview));
      return clone(preview);
    },
    bookmark: (p) => {
      const sent = clone(p.item ?? {});
      if (typeof sent.roomId !== 'string') throw 'roomId is required';
      if (typeof sent.eventId !== 'string') throw 'eventId is required';
      const same = (e) => e.roomId === sent.roomId && e.eventId === sent.eventId;
      const existing = state.features.saved.find(same);
      // Editing keeps the first save time.
      const item = existing ? { ...clone(existing), ...sent, savedAt: existing.savedAt } : sent;
      if (typeof item.description === 'string' && [...item.description].length > 280) throw 'Bookmark descriptions can have at most 280 characters';
      item.savedAt ??= Date.now();
      state.features.saved = state.features.saved.filter((e) => !same(e));
      if (p.removed !== true) state.features.saved.unshift(item);
      return clone(state.features.saved);
    },
    openOrCreateDirectRoom: (p) => {
      const userId = required(p, 'userId');
      let room = state.rooms.find((r) => r.directUserId === userId);
      if (!room) {
        room = { id: `!dm-${userId.slice(1, userId.indexOf(':'))}:example.org`, name: userId, kind: 1, spaceId: null, topic: null, unreadCount: 0, hasMention: false, isEncrypted: true, avatarMxcUri: null, avatarPath: null, lastMessageUnixMs: 0, directUserId: userId, presence: 'unknown', notificationMode: 'all' };
        state.rooms.push(room);
        state.timelines[room.id] = [];
      }
      return { roomId: room.id };
    },
    rejectInvitation: (p) => {
      const roomId = required(p, 'roomId');
      if (!state.invitations.some((i) => i.id === roomId)) throw 'Invitation is no longer available';
      state.invitations = state.invitations.filter((i) => i.id !== roomId);
      return {};
    },
    joinRoom: (p) => {
      const roomId = required(p, 'roomId');
      const invitation = state.invitations.find((i) => i.id === roomId);
      state.invitations = state.invitations.filter((i) => i.id !== roomId);
      if (!state.rooms.some((r) => r.id === roomId)) {
        state.rooms.push({ id: roomId, name: invitation?.name ?? roomId, kind: 0, spaceId: null, topic: null, unreadCount: 0, hasMention: false, isEncrypted: false, avatarMxcUri: null, avatarPath: null, lastMessageUnixMs: Date.now(), directUserId: null, presence: 'unknown', notificationMode: 'all' });
        state.timelines[roomId] ??= [];
      }
      return { roomId };
    },
    createRoom: (p) => {
      const name = required(p, 'name').trim();
      const id = `!created-${state.nextId++}:example.org`;
      state.rooms.push({ id, name, kind: 0, spaceId: null, topic: p.topic || null, unreadCount: 0, hasMention: false, isEncrypted: p.encrypted !== false, avatarMxcUri: null, avatarPath: null, lastMessageUnixMs: Date.now(), directUserId: null, presence: 'unknown', notificationMode: 'all' });
      state.timelines[id] = [];
      return { roomId: id };
    },
    // Pages of config.directory, one per call; `since` is the page's index.
    publicDirectory: (p) => {
      const pages = state.directory;
      const index = typeof p.since === 'string' ? Number(p.since) : 0;
      return { rooms: clone(pages[index] ?? []), next: index + 1 < pages.length ? String(index + 1) : null };
    },
    inviteSuggestions: () => ({ people: clone(state.suggestions), partial: config.suggestionsPartial === true }),
    // Room management answers with the bridge's recorded answers and refusal texts, on the configured views.
    roomManagement: (p) => {
      joined(required(p, 'roomId'));
      return clone(managed(p.roomId));
    },
    roomUpdate: (p) => {
      const view = managed(required(p, 'roomId'));
      const field = p.field;
      if (p.expectedRevision !== view.revisions[field]) throw recorded.refusals.staleSetting;
      if (['joinRule', 'historyVisibility', 'encryption'].includes(field) && p.confirmed !== true) throw 'Confirm the room access change first.';
      if (field === 'avatar' && p.value !== null && !isPicture(p.value?.base64)) throw recorded.refusals.picture;
      if (field === 'name' || field === 'topic') view[field] = p.value;
      if (field === 'avatar') view.avatarMxcUri = p.value === null ? null : 'mxc://example.org/uploaded';
      if (field === 'joinRule' || field === 'historyVisibility') view[field] = p.value;
      if (field === 'encryption') view.encrypted = true;
      view.revisions[field] = `${view.revisions[field]}+`;
      return clone(recorded.answers.roomUpdate);
    },
    roomMemberAction: (p) => {
      const view = managed(required(p, 'roomId'));
      if (p.confirmed !== true) throw 'Confirm this member action first.';
      if (p.expectedPowerRevision !== view.powerRevision) throw recorded.refusals.stalePower;
      const member = view.members.find((m) => m.userId === p.userId);
      if (!member || member.membership !== p.expectedMembership) throw "This person's membership changed. Refresh members.";
      if (p.action === 'role') {
        member.powerLevel = p.level;
        member.role = p.level === 100 ? 'Admin' : p.level === 50 ? 'Moderator' : 'Member';
        view.powerRevision = `${view.powerRevision}+`;
      } else {
        member.membership = p.action === 'ban' ? 'ban' : 'leave';
      }
      return clone(recorded.answers.roomMemberAction);
    },
    roomLeave: (p) => {
      joined(required(p, 'roomId'));
      if (p.confirmed !== true) throw 'Confirm leaving this room first.';
      state.rooms = state.rooms.filter((r) => r.id !== p.roomId);
      return clone(recorded.answers.roomLeave);
    },
    inviteUser: (p) => {
      const view = managed(required(p, 'roomId'));
      const userId = required(p, 'userId');
      if (!userId.startsWith('@')) throw 'leading sigil is incorrect or missing';
      const row = view.members.find((m) => m.membership === 'invite') ?? view.members[0];
      view.members.push({ ...clone(row), userId, displayName: userId, membership: 'invite' });
      return clone(recorded.answers.inviteUser);
    },
    // Image collections, on the configured lists, with the bridge's recorded texts.
    imagePacksList: (p) => {
      const roomId = required(p, 'roomId');
      joined(roomId);
      if (state.globalListBroken) throw recorded.refusals.invalidGlobalList;
      const list = state.collections[roomId] ?? { packs: [], canCreate: true };
      return { ...clone(list), globalRevision: state.globalRevision };
    },
    imagePackGlobal: (p) => {
      if (typeof p?.enabled !== 'boolean') throw 'Choose whether to enable this collection globally';
      const roomId = required(p, 'roomId');
      const key = required(p, 'key');
      if (required(p, 'expectedRevision') !== state.globalRevision) throw recorded.refusals.staleGlobal;
      for (const list of Object.values(state.collections)) {
        for (const pack of list.packs) if (pack.roomId === roomId && pack.key === key) pack.enabledGlobally = p.enabled;
      }
      state.globalRevision = `${state.globalRevision}+`;
      return { revision: state.globalRevision };
    },
    imagePackSave: (p) => {
      const roomId = required(p, 'roomId');
      joined(roomId);
      const eventType = typeof p.eventType === 'string' ? p.eventType : 'm.room.image_pack';
      const key = required(p, 'key');
      const content = p.content;
      if (content === null || typeof content !== 'object' || Array.isArray(content)) throw 'Image collections must be JSON objects smaller than 60 KiB.';
      const list = (state.collections[roomId] ??= { packs: [], canCreate: true });
      if (!list.canCreate) throw recorded.refusals.packRole;
      const at = list.packs.findIndex((k) => k.roomId === roomId && k.key === key && k.eventType === eventType);
      const current = at < 0 ? '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a' : list.packs[at].revision;
      if (required(p, 'expectedRevision') !== current) throw recorded.refusals.stalePack;
      if (Object.keys(content).length === 0) {
        if (at >= 0) list.packs.splice(at, 1);
        return { revision: '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a' };
      }
      const revision = `saved-${newId()}`;
      const images = Object.keys(content.images ?? {})
        .sort()
        .map((shortcode) => {
          const entry = content.images[shortcode];
          const usage = Array.isArray(entry.usage) ? entry.usage : ['emoticon', 'sticker'];
          return { shortcode, body: typeof entry.body === 'string' ? entry.body : shortcode, mxcUri: entry.url, emoticon: usage.includes('emoticon'), sticker: usage.includes('sticker'), info: entry.info ?? null };
        });
      const name = typeof content.pack?.display_name === 'string' ? content.pack.display_name : 'Room images';
      const summary = { roomId, key, eventType, name, revision, canEdit: true, enabledGlobally: false, images, contentJson: JSON.stringify(content) };
      if (at < 0) list.packs.push(summary);
      else list.packs[at] = { ...summary, enabledGlobally: list.packs[at].enabledGlobally };
      return { revision };
    },
    imageUpload: (p) => {
      const base64 = required(p, 'base64');
      let bytes = '';
      try {
        bytes = atob(base64);
      } catch {
        throw 'Invalid symbol';
      }
      const type = required(p, 'contentType');
      const signatures = { 'image/png': ['\x89PNG\r\n\x1a\n'], 'image/jpeg': ['\xff\xd8\xff'], 'image/gif': ['GIF87a', 'GIF89a'] };
      if (!(signatures[type] ?? []).some((head) => bytes.startsWith(head)) || bytes.length > 4 * 1024 * 1024) throw recorded.refusals.packPicture;
      state.uploads += 1;
      return { mxcUri: `mxc://example.org/upload${state.uploads}` };
    },
    notificationMode: (p) => {
      const roomId = required(p, 'roomId');
      joined(roomId);
      const room = state.rooms.find((r) => r.id === roomId);
      if (typeof p.mode === 'string') {
        if (!['all', 'mentions', 'mute'].includes(p.mode)) throw 'Invalid notification mode';
        room.notificationMode = p.mode;
      }
      return { ...clone(recorded.answers.notificationMode), mode: room.notificationMode };
    },
    // The readiness marks, kept with the account's features; answers null.
    readiness: (p) => {
      for (const key of ['readinessDismissed', 'recoveryKeyStoredSafely', 'notificationTestConfirmed'])
        if (typeof p?.[key] === 'boolean') state.features[key] = p[key];
      return null;
    },
    diagnostics: () => ({
      applicationVersion: state.version,
      architecture: 'x86_64',
      indexedMessages: state.coverage.indexed,
      platform: 'linux',
    }),
    // Recovery and key backup with the bridge's texts.
    accountHealth: () => clone(state.health),
    verificationStatus: () => clone(state.verification),
    recoveryEnable: (p) => {
      if (p?.confirmed !== true) throw 'Explicit recovery setup confirmation is required';
      if (state.health.backupExists || state.health.recoveryState !== 'Disabled')
        throw 'Existing or unknown recovery state: restore your existing recovery key instead';
      state.health = { backupEnabled: true, backupExists: true, recoveryState: 'Enabled' };
      state.recoveryKey = state.newRecoveryKey;
      return { recoveryKey: state.newRecoveryKey };
    },
    restoreRecoveryKey: (p) => {
      const key = typeof p?.recoveryKey === 'string' ? p.recoveryKey.trim() : '';
      if (!key) throw 'Missing recovery key.';
      if (key.replace(/\s+/g, '') !== state.recoveryKey.replace(/\s+/g, '')) throw "The recovery key does not open the account's secret storage";
      state.health = { ...state.health, backupEnabled: true, recoveryState: 'Enabled' };
      state.verification = { ...state.verification, hasMasterKey: true, hasSelfSigningKey: true, hasUserSigningKey: true, isVerified: true };
      return clone(state.verification);
    },
    personalSettings: (p) => {
      const settings = p.settings ?? null;
      const minutes = (v) => Number.isInteger(v) && v >= 0 && v < 1440;
      if (!settings || typeof settings !== 'object' || Array.isArray(settings)) throw 'Invalid quiet hours';
      if (!minutes(settings.quietStartMinutes) || !minutes(settings.quietEndMinutes)) throw 'Invalid quiet hours';
      if (!['quietEnabled', 'sendTyping', 'publicReceipts'].every((k) => typeof settings[k] === 'boolean')) throw 'Invalid personal setting';
      state.features.settings = clone(settings);
      return clone(settings);
    },
    attachmentPreview: (p) => {
      const id = required(p, 'id');
      if (!/^[0-9a-f-]{32,36}$/i.test(id)) throw 'Invalid attachment ID';
      return 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
    },
  };

  // Link previews: config.previews maps an address to its LinkPreview, or to {error} for a refusal; any
  // other address has no preview. Pictures and videos come back as cache paths named after the address.
  const PUBLIC_ONLY = 'Only public HTTPS addresses are supported';
  const CONSENT = 'This playback host needs consent in Playback settings';
  const BUILT_IN_PLAYERS = ['www.youtube-nocookie.com', 'fxtwitter.com', 'ddinstagram.com'];
  const previews = clone(config.previews ?? {});
  async function addressHash(text) {
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
  }
  function publicHttps(text) {
    let url;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    const host = url.hostname;
    const privateHost =
      host === 'localhost' || host.endsWith('.localhost') || host.startsWith('[') ||
      /^(0|10|127)\./.test(host) || /^192\.168\./.test(host) || /^169\.254\./.test(host) || /^172\.(1[6-9]|2\d|3[01])\./.test(host);
    if (url.protocol !== 'https:' || url.username || url.password || url.port || privateHost) return null;
    return url;
  }
  function trustedPlaybackHosts() {
    const prefs = state.files['preferences.json'];
    if (!prefs || typeof prefs !== 'object' || Array.isArray(prefs) || !Array.isArray(prefs.embeddedPlaybackHosts)) return [];
    return prefs.embeddedPlaybackHosts.filter((h) => typeof h === 'string');
  }
  const textArg = (a, command) => {
    if (typeof a.url !== 'string') throw `invalid args for command ${command}`;
    return a.url;
  };

  // The host's theme checks, in its order and with its texts; gives the normalised theme.
  function checkedTheme(input) {
    if (!input || typeof input !== 'object' || Array.isArray(input)) throw 'Unsupported theme version';
    const theme = clone(input);
    if (Number.isInteger(theme.version) && theme.version >= 0 && theme.version !== 1) throw 'Unsupported theme version';
    const name = typeof theme.name === 'string' ? theme.name : 'Custom';
    if (name.trim() === '' || [...name].length > 80) throw 'Theme names must have 1–80 characters';
    const font = typeof theme.fontFamily === 'string' ? theme.fontFamily : 'Segoe UI';
    const bytes = new TextEncoder().encode(font).length;
    // eslint-disable-next-line no-control-regex
    if (bytes === 0 || bytes > 100 || /[\u0000-\u001f\u007f-\u009f/\\:#;{}"']/.test(font)) throw 'Use a valid font family';
    for (const [key, low, high] of [['interfaceScale', 0.8, 1.4], ['cornerScale', 0, 2]]) {
      const value = typeof theme[key] === 'number' ? theme[key] : 1;
      if (!(value >= low && value <= high)) throw 'Interface size must be 80–140%, corners 0–200%';
      theme[key] = value;
    }
    const variables = theme.variables && typeof theme.variables === 'object' && !Array.isArray(theme.variables) ? theme.variables : {};
    if (Object.keys(variables).length > 100) throw 'Theme contains too many colours';
    for (const key of Object.keys(variables).sort()) {
      if (!/^[a-z-]+$/.test(key)) throw 'Invalid theme colour name';
      if (typeof variables[key] !== 'string') throw 'Invalid theme colour';
      if (!/^#(?:[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(variables[key])) throw 'Use hex theme colours';
    }
    theme.variables = variables;
    return theme;
  }

  const CONFIG_NAMES = new Set(['theme.json', 'ui-preferences.json', 'preferences.json', 'window-launch.json', 'notification-sound.json']);

  // The updater's status at start, as the program's update_action answers it.
  const FAKE_UPDATE_STATUS = {
    phase: 'idle', currentVersion: '0.1.0', availableVersion: null, notes: '', error: null, lastChecked: null, downloaded: 0, total: null,
    automaticDownloads: true, agreementVersion: 1, agreement: 'Agreement one', currentAgreement: 'Agreement one', acceptedAgreement: 0,
    currentRelease: { version: '0.1.0', date: '2026-12-18', agreementVersion: 1, title: 'The first release', changes: ['Rooms', 'Updates'] },
    selfUpdating: true, updateHost: 'updates.tovanchat.test',
  };
  const hostCommands = {
    bootstrap: (a) => {
      if (a.resume === true) state.paused = false;
      else if (state.paused) return snapshot();
      if (!state.account && state.hasSavedSession) {
        if (state.restoreError) return { ...snapshot(), restoreError: state.restoreError };
        state.account = clone(state.savedAccount);
        state.epoch += 1;
      }
      return snapshot();
    },
    sign_in: (a) => {
      if (typeof a.homeserver !== 'string' || typeof a.userId !== 'string' || typeof a.password !== 'string') throw 'invalid args for command sign_in';
      if (state.hasSavedSession) throw 'A saved account exists. Use Retry saved account to preserve its device and encryption keys.';
      if (a.password !== state.password) throw 'the server returned an error: [403 / M_FORBIDDEN] Invalid username or password';
      state.account = { ...clone(account), userId: a.userId, homeserver: a.homeserver };
      state.epoch += 1;
      return snapshot();
    },
    disconnect_account: (a) => {
      if (a.epoch !== state.epoch) throw 'The active account changed';
      state.account = null;
      state.paused = true;
      state.hasSavedSession = true;
      state.epoch += 1;
      return snapshot();
    },
    request_quit: () => {
      state.quitNonce += 1;
      state.pendingQuit = state.quitNonce;
      const nonce = state.quitNonce;
      setTimeout(() => fake.emit('prepare-quit', { nonce }), 0);
      return null;
    },
    finish_quit: (a) => {
      if (a.nonce !== state.pendingQuit) throw 'Quit request expired; please retry';
      state.pendingQuit = null;
      fake.quitAnswer = { nonce: a.nonce, cancel: a.cancel };
      return null;
    },
    configuration: (a) => {
      const name = a.name;
      if (typeof name !== 'string') throw 'invalid args for command configuration';
      if (!CONFIG_NAMES.has(name) && !name.startsWith('sidebar-')) throw 'Configuration access denied';
      if (!/^[A-Za-z0-9._-]{1,120}$/.test(name) || name.includes('..')) throw 'Invalid configuration name';
      if (a.value === null || a.value === undefined) {
        if (state.invalidFiles.has(name)) throw `Saved configuration is invalid; preserved /config/${name}: syntax error`;
        if (name === 'theme.json' && state.files[name] != null) return checkedTheme(state.files[name]);
        return clone(state.files[name] ?? null);
      }
      const value = name === 'theme.json' ? checkedTheme(a.value) : clone(a.value);
      state.invalidFiles.delete(name);
      state.files[name] = value;
      return clone(value);
    },
    prepare_banner: (a) => {
      if (typeof a.base64 !== 'string') throw 'invalid args for command prepare_banner';
      if (atob(a.base64).length > 10485760) throw 'Choose a banner up to 10 MiB';
      const inside = (v, low, high) => typeof v === 'number' && v >= low && v <= high;
      if (!inside(a.x, 0, 1) || !inside(a.y, 0, 1) || !inside(a.zoom, 1, 6)) throw 'Invalid banner crop';
      return { base64: state.bannerPng, contentType: 'image/png' };
    },
    startup: (a) => {
      for (const key of ['enabled', 'show']) {
        if (a[key] !== undefined && a[key] !== null && typeof a[key] !== 'boolean') throw `Command startup: invalid argument ${key}`;
      }
      const before = state.startupEnabled;
      if (typeof a.enabled === 'boolean') state.startupEnabled = a.enabled;
      if (typeof a.show === 'boolean') {
        const launch = state.files['window-launch.json'];
        if (launch !== undefined && (launch === null || typeof launch !== 'object' || Array.isArray(launch))) {
          if (typeof a.enabled === 'boolean') state.startupEnabled = before;
          throw 'Launch preferences are not an object; file kept';
        }
        state.files['window-launch.json'] = { ...(launch ?? {}), showWhenStartedWithWindows: a.show };
      }
      const show = state.files['window-launch.json']?.showWhenStartedWithWindows;
      return { enabled: state.startupEnabled, show: typeof show === 'boolean' ? show : true };
    },
    'app.version': () => state.version,
    open_link: (a) => {
      let url;
      try {
        url = new URL(a.url);
      } catch {
        throw 'Invalid link';
      }
      if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) throw 'Unsupported external link';
      return null;
    },
    // The real host answers the path it saved to; the user picked the suggested name in Downloads.
    save_media: (a) => `/home/me/Downloads/${a.name}`,
    approve_media: (a) => {
      if (!String(a.path).startsWith('/cache/')) throw 'Media file access denied';
      return a.path;
    },
    pick_attachments: (a) => {
      if (a.epoch !== state.epoch) throw 'The active account changed';
      return clone(state.picked);
    },
    paste_attachment: (a) => {
      if (a.epoch !== state.epoch) throw 'The active account changed';
      return { id: crypto.randomUUID().replace(/-/g, ''), kind: /\.(png|jpe?g|gif|webp)$/i.test(a.name) ? 0 : 1, fileName: a.name, contentType: 'image/png', sizeBytes: Math.floor((a.base64.length * 3) / 4) };
    },
    draft_image: (a) => {
      if (a.epoch !== state.epoch) throw 'The active account changed';
      // The staged picture's bytes (a 1 x 1 PNG).
      return Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
    },
    copy_image: (a) => {
      if (a.epoch !== state.epoch) throw 'The active account changed';
      if ((a.path == null) === (a.attachmentId == null)) throw 'Choose one image to copy';
      return null;
    },
    link_preview: (a) => {
      const url = textArg(a, 'link_preview');
      if (!publicHttps(url)) throw PUBLIC_ONLY;
      const known = previews[url];
      if (!known) throw 'No webpage preview available';
      if (typeof known.error === 'string') throw known.error;
      return clone(known);
    },
    preview_image: async (a) => {
      const url = textArg(a, 'preview_image');
      if (!publicHttps(url)) throw PUBLIC_ONLY;
      return `/cache/gifs/${await addressHash(url)}.png`;
    },
    preview_video: async (a) => {
      const url = textArg(a, 'preview_video');
      if (publicHttps(url)?.hostname !== 'video.twimg.com') throw "Only X's public video CDN is supported";
      return `/cache/previews/${await addressHash(url)}.mp4`;
    },
    playback_url: (a) => {
      const url = publicHttps(textArg(a, 'playback_url'));
      if (!url || !(BUILT_IN_PLAYERS.includes(url.hostname) || trustedPlaybackHosts().includes(url.hostname))) throw CONSENT;
      return url.href;
    },
    // GIF search with the real host's texts: `gifKey` is the user's stored key, `gifDefaultKey` the
    // build's; `gifResults` the featured list, `gifSearches` the results by trimmed query.
    gif_key: (a) => {
      if (a.value !== undefined && a.value !== null && typeof a.value !== 'string') throw 'Command gif_key: invalid argument value';
      if (typeof a.value === 'string') {
        // eslint-disable-next-line no-control-regex
        if (new TextEncoder().encode(a.value).length > 512 || /[\u0000-\u001f\u007f-\u009f]/.test(a.value)) throw 'Invalid GIF provider key';
        state.gifKey = a.value.trim() || null;
      }
      return Boolean(state.gifKey || state.gifDefaultKey);
    },
    gif_search: (a) => {
      if (typeof a.query !== 'string') throw 'Command gif_search: invalid argument query';
      if (!(state.gifKey || state.gifDefaultKey)) throw 'Add a Klipy API key in Playback settings to use GIF search';
      if ([...a.query].length > 200) throw 'GIF searches must be shorter than 200 characters';
      const query = a.query.trim();
      return clone(query === '' ? state.gifResults : state.gifSearches[query] ?? []);
    },
    gif_media: async (a) => {
      if (typeof a.url !== 'string' || typeof a.still !== 'boolean' || !Number.isInteger(a.epoch)) throw 'invalid args for command gif_media';
      if (a.epoch !== state.epoch) throw 'The active account changed';
      if (!publicHttps(a.url)) throw PUBLIC_ONLY;
      const hash = await addressHash(a.url);
      if (a.still) return `/cache/gifs/${hash}.png`;
      return { id: newId(), kind: 0, fileName: `${hash}.gif`, contentType: 'image/gif', sizeBytes: 2048 };
    },
    gif_animation: async (a) => {
      if (typeof a.url !== 'string' || !Number.isInteger(a.epoch)) throw 'invalid args for command gif_animation';
      if (a.epoch !== state.epoch) throw 'The active account changed';
      if (!publicHttps(a.url)) throw PUBLIC_ONLY;
      return `/cache/gifs/${await addressHash(a.url)}.preview.gif`;
    },
    // The updater, with the real host's texts; a test drives its phases with "update-status" events.
    update_action: (a) => {
      if (typeof a.action !== 'string') throw 'Command update_action: missing argument action';
      const u = (state.update ??= clone(config.updateStatus ?? FAKE_UPDATE_STATUS));
      if (a.action === 'status') return u;
      if ((a.action === 'check' || a.action === 'download') && u.selfUpdating === false) throw 'This copy does not update itself; update it the way it was installed';
      if (a.action === 'check') return Object.assign(u, { phase: 'current', lastChecked: Date.now(), availableVersion: null, total: null });
      if (a.action === 'download') {
        if (!u.availableVersion) throw 'Check for an update first';
        return Object.assign(u, { phase: 'ready', downloaded: u.total });
      }
      if (a.action === 'automatic') {
        if (typeof a.enabled !== 'boolean') throw 'Choose automatic downloads on or off';
        u.automaticDownloads = a.enabled;
        return u;
      }
      if (a.action === 'install') {
        if (u.phase !== 'ready') throw 'Download and verify an update first';
        if (a.accept !== true && u.acceptedAgreement !== u.agreementVersion) throw 'Read and accept the update agreement before installing';
        return Object.assign(u, { acceptedAgreement: u.agreementVersion });
      }
      throw 'Unknown update action';
    },
    // Popups and the notification sound, with the real host's texts. config.sounds and
    // config.notificationStatus shape them; config.testNotificationError makes the test popup fail.
    sound_settings: (a) => {
      if (typeof a.action !== 'string') throw 'Command sound_settings: missing argument action';
      const s = (state.sounds ??= Object.assign({ files: ['Calm.wav'], selected: 'Calm.wav', playing: false, error: null }, clone(config.sounds ?? {})));
      if (a.action === 'select') {
        if (a.file !== null && a.file !== undefined && !s.files.includes(a.file)) throw 'Selected sound is missing';
        s.selected = a.file ?? null;
        s.error = null;
        state.files['notification-sound.json'] = { fileName: s.selected };
      } else if (!['list', 'preview', 'openFolder'].includes(a.action)) {
        throw 'Unsupported sound action';
      }
      return s;
    },
    test_notification: () => {
      const n = (state.notifications ??= { platform: 'linux', identity: 'io.tovanchat.desktop', registered: true, submitted: 0, failed: 0, lastError: null });
      if (config.testNotificationError) {
        n.failed += 1;
        n.lastError = config.testNotificationError;
        throw config.testNotificationError;
      }
      n.submitted += 1;
      n.lastError = null;
      return null;
    },
    notification_status: () => {
      const n = (state.notifications ??= { platform: 'linux', identity: 'io.tovanchat.desktop', registered: true, submitted: 0, failed: 0, lastError: null });
      return Object.assign({ settingsPanel: false, setting: 0, blockedReason: null }, n, clone(config.notificationStatus ?? {}));
    },
    open_notification_settings: () => null,
    command: (a) => {
      if (typeof a.name !== 'string' || !('payload' in a) || !Number.isInteger(a.epoch) || a.epoch < 0) throw 'invalid args for command command';
      if (!state.account) throw 'Restore or sign in first';
      if (a.epoch !== state.epoch) throw 'The active account changed; retry from the current view';
      if (JSON.stringify(a.payload).length > 16777216) throw 'Command exceeds the size limit';
      const handler = core[a.name];
      if (!handler) throw 'Unsupported application command';
      return handler(a.payload ?? {});
    },
  };

  function keyOf(message) {
    return message.command === 'command' ? message.args.name : message.command;
  }

  async function answer(message) {
    const key = keyOf(message);
    const pending = holdRequests.get(key) ?? 0;
    if (pending > 0) {
      holdRequests.set(key, pending - 1);
      await new Promise((release) => {
        const list = holds.get(key) ?? [];
        list.push(release);
        holds.set(key, list);
      });
    }
    const failure = failures.get(key)?.shift();
    if (failure !== undefined) throw failure;
    const given = answers.get(key);
    if (given?.length) return clone(given.shift());
    const handler = hostCommands[message.command];
    if (!handler) throw `command ${message.command} not found`;
    return clone(await handler(message.args ?? {}));
  }

  const fake = {
    state,
    calls,
    quitAnswer: null,
    deliveryError: null,
    windowActions: [],
    // The next `count` calls of `key` (host command or core command name) wait for release(key).
    hold(key, count = 1) {
      holdRequests.set(key, (holdRequests.get(key) ?? 0) + count);
    },
    release(key) {
      const list = holds.get(key) ?? [];
      holds.set(key, []);
      for (const release of list) release();
      return list.length;
    },
    waiting(key) {
      return (holds.get(key) ?? []).length;
    },
    failNext(key, text) {
      const list = failures.get(key) ?? [];
      list.push(text);
      failures.set(key, list);
    },
    answerNext(key, value) {
      const list = answers.get(key) ?? [];
      list.push(value);
      answers.set(key, list);
    },
    emit(name, payload) {
      window.__tovanEvent?.(name, clone(payload));
    },
    // Core calls only, as [name, payload, epoch].
    commands(name) {
      return calls.filter((c) => c.command === 'command' && (!name || c.args.name === name)).map((c) => c.args);
    },
    // The answers handed to the page for the core calls of `name`, in call order (null while unanswered or failed).
    answers(name) {
      return calls.filter((c) => c.command === 'command' && c.args.name === name).map((c) => ('answer' in c ? c.answer : null));
    },
    hostCalls(name) {
      return calls.filter((c) => c.command === name).map((c) => c.args);
    },
  };

  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      tovan: {
        postMessage(message) {
          const copy = clone(message);
          if (copy.kind === 'window') {
            fake.windowActions.push(copy.action);
            return Promise.resolve(null);
          }
          // Application queries are recorded, held and failed as "app.<action>".
          if (copy.kind === 'app') {
            copy.command = `app.${copy.action}`;
            copy.args = {};
          }
          const call = { command: copy.command, args: copy.args, at: performance.now() };
          calls.push(call);
          return new Promise((resolve, reject) => {
            Promise.resolve()
              .then(() => answer(copy))
              .then(
                (value) => {
                  call.answer = clone(value);
                  resolve(value);
                },
                (failure) => reject(typeof failure === 'string' ? failure : String(failure)),
              );
          });
        },
      },
    },
  };
})();
