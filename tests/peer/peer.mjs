// Test peer for the device verification tests: another device of the test
// account on an independent Matrix client, driven over JSON lines. Each line
// on stdin is a command {"cmd": ..., ...}; each answer is one line on stdout
// {"ok": true, ...} or {"ok": false, "error": "..."}. Logs go to stderr.
//
// Commands: login {baseUrl, user, password}, bootstrap {reset}, state,
// accept, start, confirm, mismatch, deviceStatus {deviceId}, refreshKeys, stop.

import readline from "node:readline";

// Everything the library logs goes to stderr: stdout carries only answers.
for (const name of ["log", "info", "warn", "debug", "trace", "error"]) {
  console[name] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
}

const sdk = await import("matrix-js-sdk");
const { CryptoEvent, VerificationPhase, VerifierEvent } = await import("matrix-js-sdk/lib/crypto-api/index.js");

let client = null;
let user = null;
let password = null;
let request = null;
let verifier = null;
let sasCallbacks = null;
let verifyResult = "none";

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
    });
    await client.initRustCrypto({ useIndexedDB: false });
    client.on(CryptoEvent.VerificationRequestReceived, (received) => watch(received));
    const synced = waitForSync(client);
    await client.startClient({ initialSyncLimit: 1 });
    await synced;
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

  async deviceStatus(args) {
    const crypto = client.getCrypto();
    const deviceId = args.deviceId ?? client.getDeviceId();
    const status = await crypto.getDeviceVerificationStatus(client.getUserId(), deviceId);
    return {
      known: status !== null,
      crossSigningVerified: status ? status.crossSigningVerified : false,
      signedByOwner: status ? status.signedByOwner : false,
      localVerified: status ? status.localVerified : false,
    };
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
