// The Updates section of the settings page: the updater's status, its switch and buttons, the
// download's progress, the offered update's notes and agreement, and the running release's notes.
import { useState } from 'preact/hooks';
import { updateState, runUpdateAction } from '../state/updates.js';

const PHASE_TEXT = {
  idle: 'Ready to check',
  checking: 'Checking for updates…',
  current: 'You’re up to date',
  available: 'An update is available',
  downloading: 'Downloading and verifying…',
  ready: 'Update ready to install',
  installing: 'Starting installer…',
  error: 'Update needs attention',
};

export const NOT_SELF_UPDATING = 'This copy does not update itself; update it the way it was installed';

export function phaseText(phase) {
  if (phase === undefined || phase === null) return PHASE_TEXT.idle;
  return Object.hasOwn(PHASE_TEXT, phase) ? PHASE_TEXT[phase] : String(phase);
}

// Bytes as megabytes with one decimal: 12,345,678 is "12.3 MB".
export function megabytes(bytes) {
  return `${(Number(bytes) / 1000000).toFixed(1)} MB`;
}

function ReleaseChanges({ release }) {
  const changes = Array.isArray(release.changes) ? release.changes : [];
  return (
    <section class="settings-card">
      <h3>What’s new in {String(release.version ?? '')}</h3>
      {release.title && <p>{String(release.title)}</p>}
      <ul class="release-changes">
        {changes.map((change, index) => (
          <li key={index}>{String(change)}</li>
        ))}
      </ul>
    </section>
  );
}

export function UpdatesCard() {
  const status = updateState.status.value;
  const acting = updateState.acting.value;
  const phase = status?.phase ?? 'idle';
  const busy = acting || phase === 'checking' || phase === 'downloading' || phase === 'installing';
  // Before the first status the card shows the controls of a copy that updates itself.
  const selfUpdating = status?.selfUpdating !== false;
  const failure = updateState.error.value || status?.error || '';
  const available = status?.availableVersion ?? null;
  const agreementNeeded = Boolean(status) && status.acceptedAgreement !== status.agreementVersion;
  const showProgress = phase === 'downloading' || phase === 'ready';
  const known = typeof status?.total === 'number';
  const total = known ? status.total : null;
  const host = status?.updateHost ?? '';
  // The agreement's tick belongs to one offer: a new version or agreement starts it unticked.
  const offer = `${available ?? ''}\u0000${status?.agreementVersion ?? ''}`;
  const [tick, setTick] = useState({ offer, accepted: false });
  const accepted = tick.offer === offer && tick.accepted;
  const canInstall = !busy && (!agreementNeeded || accepted);
  return (
    <>
      <section class="settings-card updates-card">
        <h3>Updates</h3>
        <p>
          Installed version: {status?.currentVersion ? <strong>{status.currentVersion}</strong> : 'Loading…'}
        </p>
        {selfUpdating && (
          <p role="status" class="update-phase">
            {phaseText(status?.phase)}
            {available ? ` · ${available}` : ''}
          </p>
        )}
        {selfUpdating && status?.lastChecked != null && (
          <p class="muted">Last checked {new Date(status.lastChecked).toLocaleString()}</p>
        )}
        {failure && (
          <p role="alert" class="update-error">
            {failure}
          </p>
        )}
        {selfUpdating ? (
          <>
            <label class="toggle">
              <input
                type="checkbox"
                checked={status?.automaticDownloads !== false}
                disabled={busy || !status}
                onChange={(e) => runUpdateAction('automatic', { enabled: e.currentTarget.checked })}
              />
              <span>Download updates automatically</span>
            </label>
            <p class="muted">
              Checks run after startup and every six hours. Downloads come from {host}; restart when you’re ready to install.
              No Matrix messages or keys are sent.
            </p>
            <div class="inline-actions">
              <button type="button" disabled={busy} onClick={() => runUpdateAction('check')}>
                Check now
              </button>
              {available && phase !== 'ready' && phase !== 'installing' && (
                <button type="button" disabled={busy} onClick={() => runUpdateAction('download')}>
                  Download update
                </button>
              )}
              {phase === 'ready' && (
                <button type="button" class="primary" disabled={!canInstall} onClick={() => runUpdateAction('install', { accept: accepted })}>
                  Restart to install
                </button>
              )}
            </div>
            {showProgress && (
              <div class="update-progress">
                <progress aria-label="Update download progress" max={total > 0 ? total : 1} value={Number(status?.downloaded) || 0} />
                <p class="muted">
                  {megabytes(status?.downloaded ?? 0)}
                  {known ? ` / ${megabytes(total)}` : ''}
                </p>
              </div>
            )}
          </>
        ) : (
          <p class="muted">{NOT_SELF_UPDATING}</p>
        )}
      </section>
      {available && (
        <section class="settings-card">
          <h3>What’s new in {available}</h3>
          <p class="release-notes">{status.notes ? status.notes : 'No release notes supplied.'}</p>
        </section>
      )}
      {available && agreementNeeded && (
        <section class="settings-card">
          <h3>User agreement · version {String(status.agreementVersion)}</h3>
          <p>Read and accept these terms before installing this update.</p>
          <textarea class="agreement" rows={12} readOnly aria-label="Update user agreement" value={status.agreement ?? ''} />
          <label class="toggle">
            <input type="checkbox" checked={accepted} onChange={(e) => setTick({ offer, accepted: e.currentTarget.checked })} />
            <span>I have read and accept this user agreement</span>
          </label>
        </section>
      )}
      {status?.currentRelease && typeof status.currentRelease === 'object' && <ReleaseChanges release={status.currentRelease} />}
      <details class="settings-card">
        <summary>Current user agreement</summary>
        {status?.currentAgreement ? (
          <textarea class="agreement" rows={12} readOnly aria-label="Current user agreement" value={status.currentAgreement} />
        ) : (
          <p class="muted">Open Updates again to load the agreement.</p>
        )}
      </details>
    </>
  );
}
