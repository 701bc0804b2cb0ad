// Test peer: an independent Matrix client driven over JSON lines. It is either
// another device of the test account (the device verification tests) or a user
// of its own (the shared-history tests: it writes in a room and invites). Each
// line on stdin is a command {"cmd": ..., ...}; each answer is one line on
// stdout {"ok": true, ...} or {"ok": false, "error": "..."}. Logs go to stderr.
//
// Commands: login {baseUrl, user, password}, bootstrap {reset}, state,
// accept, start, confirm, mismatch, deviceStatus {deviceId, userId}, refreshKeys,
// setUpRecovery, secrets, readSecret {name}, sendSecret {deviceId, requestId,
// secret, encrypted}, secretRequests, useRecoveryKey {recoveryKey}, restoreBackup,
// createEncryptedRoom {historyVisibility}, sendText {roomId, body},
// readEvent {roomId, eventId}, sendToDevice {type, deviceId, content},
// invite {roomId, userId, shareHistory}, stop.
//
// Sharing history on invite (invite with shareHistory; the wire form is in
// README.md beside this file): the library sends the room's keys only when
// - this peer's own device is signed by its own cross-signing identity
//   (bootstrap {reset: true} first),
// - the room's history visibility, as this peer has synced it, is "shared" or
//   "world_readable" when inviting, and only keys made while it was so are in it,
// - and only to those devices of the invitee that the invitee's cross-signing
//   identity signed: a device that is not cross-signed gets nothing. Check with
//   deviceStatus {userId, deviceId} (signedByOwner) before inviting; the bundle
//   goes out once, at the invite.

import readline from "node:readline";

// Everything the library logs goes to stderr: stdout carries only answers.
for (const name of ["log", "info", "warn", "debug", "trace", "error"]) {
  console[name] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
}

// The client library states Node.js 22; this machine's Node.js is 20, which lacks
// only this one built-in that the library uses.
if (typeof Promise.withResolvers !== "function") {
  Promise.withResolvers = function withResolvers() {
    let resolve;
    let reject;
    const promise = new this((yes, no) => {
      resolve = yes;
      reject = no;
    });
    return { promise, resolve, reject };
  };
}

const sdk = await import("matrix-js-sdk");
const { CryptoEvent, VerificationPhase, VerifierEvent, decodeRecoveryKey } = await import(
  "matrix-js-sdk/lib/crypto-api/index.js"
);

let client = null;
let user = null;
let password = null;
let request = null;
let verifier = null;
let sasCallbacks = null;
let verifyResult = "none";
// Secret storage keys this peer made or was given, by key ID.
const secretStorageKeys = {};
// The m.secret.request events that reached this peer, oldest first.
const secretRequests = [];

const phaseNames = {
  [VerificationPhase.Unsent]: "unsent",
  [VerificationPhase.Requested]: "requested",
  [VerificationPhase.Ready]: "ready",
  [VerificationPhase.Started]: "started",
  [VerificationPhase.Cancelled]: "cancelled",
  [VerificationPhase.Done]: "done",
};

// Runs the SAS exchange of whatever verifier the request has, once.
function follow(newVerifier) {
  if (!newVerifier || newVerifier === verifier) return;
  verifier = newVerifier;
  sasCallbacks = null;
  verifier.on(VerifierEvent.ShowSas, (callbacks) => {
    sasCallbacks = callbacks;
  });
  verifyResult = "pending";
  verifier.verify().then(
    () => {
      if (newVerifier === verifier) verifyResult = "done";
    },
    (error) => {
      if (newVerifier === verifier) verifyResult = "failed: " + String(error && error.message ? error.message : error);
    },
  );
}

function watch(newRequest) {
  request = newRequest;
  verifier = null;
  sasCallbacks = null;
  verifyResult = "none";
  request.on("change", () => follow(request.verifier));
}

async function waitForSync(c) {
  await new Promise((resolve, reject) => {
    c.on(sdk.ClientEvent.Sync, (state) => {
      if (state === "PREPARED" || state === "SYNCING") resolve();
      if (state === "ERROR") reject(new Error("the peer's sync failed"));
    });
  });
}

// The first sync can end before the device's keys are up, and the server
// stores device keys before one-time keys: a device listed then has no key to
// claim yet. Answer login only once both are there, so that whoever shares a
// room key with this device right after finds it complete.
async function oneTimeKeysPublished(c) {
  for (let attempt = 0; attempt < 300; attempt++) {
    const counts = await c.http.authedRequest("POST", "/keys/upload", undefined, {});
    if ((counts.one_time_key_counts?.signed_curve25519 ?? 0) > 0) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the peer's one-time keys were not published");
}

const commands = {
  async login(args) {
    user = args.user;
    password = args.password;
    const bare = sdk.createClient({ baseUrl: args.baseUrl });
    const session = await bare.loginRequest({
      type: "m.login.password",
      identifier: { type: "m.id.user", user: args.user },
      password: args.password,
      initial_device_display_name: "verification peer",
    });
    client = sdk.createClient({
      baseUrl: args.baseUrl,
      userId: session.user_id,
      deviceId: session.device_id,
      accessToken: session.access_token,
      cryptoCallbacks: {
        getSecretStorageKey: async ({ keys }) => {
          const id = Object.keys(keys).find((keyId) => secretStorageKeys[keyId]);
          return id ? [id, secretStorageKeys[id]] : null;
        },
        cacheSecretStorageKey: (keyId, _info, key) => {
          secretStorageKeys[keyId] = key;
        },
      },
    });
    client.on(sdk.ClientEvent.ToDeviceEvent, (event) => {
      if (event.getType() === "m.secret.request") {
        secretRequests.push({ sender: event.getSender(), content: event.getContent() });
      }
    });
    await client.initRustCrypto({ useIndexedDB: false });
    client.on(CryptoEvent.VerificationRequestReceived, (received) => watch(received));
    const synced = waitForSync(client);
    await client.startClient({ initialSyncLimit: 1 });
    await synced;
    await oneTimeKeysPublished(client);
    return { userId: session.user_id, deviceId: session.device_id };
  },

  async bootstrap(args) {
    const crypto = client.getCrypto();
    await crypto.bootstrapCrossSigning({
      setupNewCrossSigning: Boolean(args.reset),
      authUploadDeviceSigningKeys: async (makeRequest) => {
        await makeRequest({
          type: "m.login.password",
          identifier: { type: "m.id.user", user },
          password,
        });
      },
    });
    return { ready: await crypto.isCrossSigningReady() };
  },

  async state() {
    const out = { request: null, sas: null, verifyResult };
    if (request) {
      follow(request.verifier);
      out.request = {
        phase: phaseNames[request.phase] ?? String(request.phase),
        cancellationCode: request.cancellationCode,
        transactionId: request.transactionId ?? null,
        otherDeviceId: request.otherDeviceId ?? null,
      };
    }
    if (sasCallbacks) {
      out.sas = {
        emoji: (sasCallbacks.sas.emoji ?? []).map(([symbol, name]) => ({ symbol, name })),
        decimals: sasCallbacks.sas.decimal ?? [],
      };
    }
    return out;
  },

  async accept() {
    if (!request) throw new Error("no verification request has arrived");
    await request.accept();
    return {};
  },

  async start() {
    if (!request) throw new Error("no verification request has arrived");
    follow(await request.startVerification("m.sas.v1"));
    return {};
  },

  async confirm() {
    if (!sasCallbacks) throw new Error("no emoji are shown");
    // Resolves once the MAC went out; completion shows in state.
    await sasCallbacks.confirm();
    return {};
  },

  async mismatch() {
    if (!sasCallbacks) throw new Error("no emoji are shown");
    sasCallbacks.mismatch();
    return {};
  },

  async refreshKeys() {
    await client.getCrypto().getUserDeviceInfo([client.getUserId()], true);
    return {};
  },

  // A device of the account, or with userId of another user (whose device list is fetched first).
  async deviceStatus(args) {
    const crypto = client.getCrypto();
    const deviceId = args.deviceId ?? client.getDeviceId();
    const userId = args.userId ?? client.getUserId();
    if (userId !== client.getUserId()) await crypto.getUserDeviceInfo([userId], true);
    const status = await crypto.getDeviceVerificationStatus(userId, deviceId);
    return {
      known: status !== null,
      crossSigningVerified: status ? status.crossSigningVerified : false,
      signedByOwner: status ? status.signedByOwner : false,
      localVerified: status ? status.localVerified : false,
    };
  },

  // Cross-signing (made when missing), a new secret storage key as the
  // default and a new key backup whose key goes into secret storage.
  async setUpRecovery() {
    const crypto = client.getCrypto();
    let recoveryKey = null;
    await crypto.bootstrapSecretStorage({
      setupNewSecretStorage: true,
      setupNewKeyBackup: true,
      createSecretStorageKey: async () => {
        const key = await crypto.createRecoveryKeyFromPassphrase();
        recoveryKey = key.encodedPrivateKey;
        return key;
      },
    });
    const check = await crypto.checkKeyBackupAndEnable();
    const backupVersion = check && check.backupInfo ? check.backupInfo.version : await crypto.getActiveSessionBackupVersion();
    return { recoveryKey, backupVersion };
  },

  // Which of the account's secrets this peer holds.
  async secrets() {
    const crypto = client.getCrypto();
    const status = await crypto.getCrossSigningStatus();
    const backupKey = await crypto.getSessionBackupPrivateKey();
    return {
      master: status.privateKeysCachedLocally.masterKey,
      selfSigning: status.privateKeysCachedLocally.selfSigningKey,
      userSigning: status.privateKeysCachedLocally.userSigningKey,
      backup: backupKey !== null,
      backupVersion: await crypto.getActiveSessionBackupVersion(),
    };
  },

  // A secret's value from secret storage, with the key this peer holds.
  async readSecret(args) {
    return { secret: await client.secretStorage.get(args.name) };
  },

  // An m.secret.send to one device of the account, Olm-encrypted or plain.
  async sendSecret(args) {
    const content = { request_id: args.requestId, secret: args.secret };
    if (args.encrypted) {
      const crypto = client.getCrypto();
      const batch = await crypto.encryptToDeviceMessages("m.secret.send", [{ userId: client.getUserId(), deviceId: args.deviceId }], content);
      await client.queueToDevice(batch);
    } else {
      await client.sendToDevice("m.secret.send", new Map([[client.getUserId(), new Map([[args.deviceId, content]])]]));
    }
    return {};
  },

  // Opens the account's secret storage with a recovery key, takes the backup
  // key kept there and says whether the server's backup is trusted.
  async useRecoveryKey(args) {
    const crypto = client.getCrypto();
    const keyId = await client.secretStorage.getDefaultKeyId();
    if (!keyId) throw new Error("the account has no default secret storage key");
    secretStorageKeys[keyId] = decodeRecoveryKey(args.recoveryKey);
    // The cross-signing keys kept there make the account's identity trusted
    // here; they are checked against the published identity, fetched first.
    await crypto.userHasCrossSigningKeys(client.getUserId(), true);
    await crypto.bootstrapCrossSigning({});
    await crypto.loadSessionBackupPrivateKeyFromSecretStorage();
    const check = await crypto.checkKeyBackupAndEnable();
    return {
      backupVersion: check && check.backupInfo ? check.backupInfo.version : null,
      trusted: Boolean(check && check.trustInfo.trusted),
      matchesDecryptionKey: Boolean(check && check.trustInfo.matchesDecryptionKey),
    };
  },

  async restoreBackup() {
    const result = await client.getCrypto().restoreKeyBackup();
    return { imported: result.imported, total: result.total };
  },

  // An encrypted room; with historyVisibility, the room's m.room.history_visibility from its creation on.
  async createEncryptedRoom(args) {
    const initialState = [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }];
    if (args.historyVisibility) {
      initialState.push({
        type: "m.room.history_visibility",
        state_key: "",
        content: { history_visibility: args.historyVisibility },
      });
    }
    const { room_id: roomId } = await client.createRoom({ initial_state: initialState });
    // Until the crypto side knows the room is encrypted, a message would go out in the clear; and the
    // room keys made before the visibility is known here are not marked as shareable history.
    const crypto = client.getCrypto();
    const ready = async () => {
      const room = client.getRoom(roomId);
      if (!room || !(await crypto.isEncryptionEnabledInRoom(roomId))) return false;
      return !args.historyVisibility || room.getHistoryVisibility() === args.historyVisibility;
    };
    for (let i = 0; i < 200 && !(await ready()); ++i) await new Promise((r) => setTimeout(r, 50));
    if (!(await crypto.isEncryptionEnabledInRoom(roomId))) throw new Error("the new room is not encrypted here");
    if (!(await ready())) throw new Error("the new room's history visibility did not arrive here");
    return { roomId };
  },

  // Invites a user of the peer's rooms. With shareHistory the library's own invite also sends the room's
  // keys to the invitee's devices (see the note at the top); without it only the membership changes.
  // Answers what went out: the uploaded bundle's mxc URI and the to-device messages per invitee device.
  async invite(args) {
    if (!args.shareHistory) {
      await client.http.authedRequest("POST", "/rooms/" + encodeURIComponent(args.roomId) + "/invite", undefined, {
        user_id: args.userId,
      });
      return { bundleUri: null, toDevice: [] };
    }
    // The library skips sharing without a word when either is missing: say so instead.
    const own = await client.getCrypto().getUserVerificationStatus(client.getUserId());
    if (!own.isCrossSigningVerified()) throw new Error("the peer has no cross-signing identity of its own (bootstrap first)");
    const visibility = client.getRoom(args.roomId)?.getHistoryVisibility();
    if (visibility !== "shared" && visibility !== "world_readable") {
      throw new Error("the room's history visibility here is " + visibility + ": nothing would be shared");
    }
    const sent = { bundleUri: null, toDevice: [] };
    const http = client.http;
    const upload = http.uploadContent;
    const request = http.authedRequest;
    http.uploadContent = async (...uploadArgs) => {
      const answer = await upload.apply(http, uploadArgs);
      sent.bundleUri = answer.content_uri;
      return answer;
    };
    http.authedRequest = async (method, path, ...rest) => {
      const prefix = "/_matrix/client/v3/sendToDevice/";
      if (method === "PUT" && typeof path === "string" && path.startsWith(prefix) && typeof rest[1] === "string") {
        const type = decodeURIComponent(path.slice(prefix.length).split("/")[0]);
        const messages = JSON.parse(rest[1]).messages?.[args.userId] ?? {};
        for (const deviceId of Object.keys(messages)) sent.toDevice.push({ deviceId, type });
      }
      return request.call(http, method, path, ...rest);
    };
    try {
      // The option is kept by the library for older callers; sharing follows the room's history visibility.
      await client.invite(args.roomId, args.userId, { shareEncryptedHistory: true });
    } finally {
      http.uploadContent = upload;
      http.authedRequest = request;
    }
    return sent;
  },

  async sendText(args) {
    for (let i = 0; i < 200 && !client.getRoom(args.roomId); ++i) await new Promise((r) => setTimeout(r, 50));
    const { event_id: eventId } = await client.sendMessage(args.roomId, { msgtype: "m.text", body: args.body });
    return { eventId };
  },

  // One event fetched from the server and decrypted with the keys held here.
  async readEvent(args) {
    const raw = await client.fetchRoomEvent(args.roomId, args.eventId);
    const event = new sdk.MatrixEvent(raw);
    await client.decryptEventIfNeeded(event);
    return { type: event.getType(), body: event.getContent().body ?? null, failed: event.isDecryptionFailure() };
  },

  // A plain to-device message of the test's own making to one device of the account: the hostile
  // side of a verification flow.
  async sendToDevice(args) {
    await client.sendToDevice(args.type, new Map([[client.getUserId(), new Map([[args.deviceId, args.content]])]]));
    return {};
  },

  async secretRequests() {
    return { requests: secretRequests };
  },

  async stop() {
    if (client) client.stopClient();
    setTimeout(() => process.exit(0), 50);
    return {};
  },
};

const lines = readline.createInterface({ input: process.stdin });
// One command at a time, in order.
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      const command = JSON.parse(line);
      const run = commands[command.cmd];
      if (!run) throw new Error("unknown command " + command.cmd);
      answer = { ok: true, ...(await run(command)) };
    } catch (error) {
      answer = { ok: false, error: String(error && error.message ? error.message : error) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
});
lines.on("close", () => {
  if (client) client.stopClient();
  process.exit(0);
});
