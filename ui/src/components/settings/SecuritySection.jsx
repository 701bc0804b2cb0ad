// Security & recovery: the account's health checks with the readiness list, restoring encrypted
// history with a recovery key, and setting recovery up. The page owns the state and the action
// runner; this section only draws it and starts the page's actions.

export const CHECKS_FAILED = 'Some checks could not finish. Retry when your connection is available.';

// A recovery key shown for reading and copying by hand: its characters in groups of four.
export function recoveryKeyGroups(key) {
  return (key.replace(/\s+/g, '').match(/.{1,4}/g) ?? []).join(' ');
}

function backupLine(health) {
  if (health.backupEnabled === true) return 'Active';
  if (health.backupExists === true) return 'Exists; restore the recovery key';
  return 'Not set up';
}

function syncTime(lastSync) {
  return Number.isFinite(lastSync) && lastSync > 0 ? new Date(lastSync).toLocaleString() : 'Waiting for sync';
}

function counts(app) {
  const drafts = app?.features?.drafts;
  return {
    indexed: Number.isFinite(app?.coverage?.indexed) ? app.coverage.indexed : 0,
    drafts: drafts && typeof drafts === 'object' ? Object.keys(drafts).length : 0,
    rooms: Array.isArray(app?.coverage?.needsKeyRooms) ? app.coverage.needsKeyRooms.length : 0,
  };
}

function HealthCard({ app, busy, checks, keyStored, testConfirmed, actions }) {
  const { health, verification, connection } = checks;
  const n = counts(app);
  return (
    <section class="settings-card">
      <h3>Account health</h3>
      <div class="inline-actions">
        <button type="button" disabled={busy} onClick={actions.refresh}>
          Refresh account health
        </button>
        <button type="button" disabled={busy} onClick={actions.reconnect}>
          Reconnect
        </button>
        <button type="button" onClick={actions.copyDiagnostics}>
          Copy safe diagnostics
        </button>
      </div>
      <p class="muted">
        {n.indexed} indexed messages · {n.drafts} saved drafts · {n.rooms} rooms need encryption keys
      </p>
      {connection && (
        <div class="health-line">
          <p>Connection: {connection.state}</p>
          <p>
            Last successful sync: {syncTime(connection.lastSync)} · Consecutive failures: {connection.consecutiveFailures ?? 0}
          </p>
        </div>
      )}
      {verification && (
        <p class="health-line">
          Device: <strong>{verification.isVerified === true ? 'Verified' : 'Needs verification'}</strong>
        </p>
      )}
      {health && (
        <div class="health-line">
          <p>Server key backup: {backupLine(health)}</p>
          <p>Recovery: {health.recoveryState}</p>
        </div>
      )}
      <h3>Recovery readiness</h3>
      <ol>
        <li>Verify this device with another trusted Matrix device.</li>
        <li>Check that server key backup is active.</li>
        <li>Store your recovery key somewhere independent of this computer.</li>
        <li>Check desktop notifications below.</li>
      </ol>
      <label class="toggle">
        <input type="checkbox" checked={keyStored} onChange={(e) => actions.storedSafely(e.currentTarget.checked)} />
        <span>I have stored my recovery key somewhere safe</span>
      </label>
      <button type="button" onClick={actions.sendTest}>
        Send a test notification
      </button>
      <label class="toggle">
        <input type="checkbox" checked={testConfirmed} onChange={(e) => actions.testConfirmed(e.currentTarget.checked)} />
        <span>I received the test notification</span>
      </label>
      <p class="muted">This confirms your preparation; it does not prove that every historical key is backed up.</p>
    </section>
  );
}

function RestoreCard({ busy, recoveryKey, setRecoveryKey, createdKey, actions }) {
  return (
    <section class="settings-card">
      <h3>Restore encrypted history</h3>
      <label class="stacked">
        Recovery key
        <input type="password" autocomplete="off" value={recoveryKey} onInput={(e) => setRecoveryKey(e.currentTarget.value)} />
      </label>
      <div class="inline-actions">
        <button type="button" class="primary" disabled={busy || recoveryKey === ''} onClick={actions.restore}>
          Restore keys
        </button>
        {recoveryKey !== '' && (
          <button type="button" onClick={actions.copyKey}>
            Copy recovery key
          </button>
        )}
      </div>
      {createdKey && (
        <p class="recovery-key" aria-label="New recovery key">
          {recoveryKeyGroups(createdKey)}
        </p>
      )}
      <details>
        <summary>Set up recovery for this account</summary>
        <p class="muted">This creates recovery only if the server has no existing backup. Store the resulting key safely.</p>
        <button type="button" disabled={busy} onClick={actions.create}>
          Create recovery key
        </button>
      </details>
    </section>
  );
}

export function SecuritySection(props) {
  return (
    <>
      <HealthCard {...props} />
      <RestoreCard {...props} />
      {props.verificationPanel}
    </>
  );
}
