// Desktop popups and the notification sound: the popup status with its test, the sound choice with
// its preview, and the state both keep while the settings page is open.
import { useState } from 'preact/hooks';
import {
  errorText,
  notificationStatus,
  openNotificationSettings,
  soundSettings,
  testNotification,
} from '../../host/index.js';

export const TEST_SUBMITTED =
  'Test submitted. If the popup does not appear, check your desktop’s notification banners and Do not disturb.';

// A file name as the sound list shows it: without its final ".wav" in any letter case.
export function soundLabel(file) {
  return file.replace(/\.wav$/i, '');
}

// The page's popup and sound state. `run` is the page's action runner; `alive` turns false when the
// page closes, after which answers are dropped.
export function usePopupsAndSounds({ alive, run, setStatus }) {
  const [popupStatus, setPopupStatus] = useState(null);
  const [soundStatus, setSoundStatus] = useState({ files: [], selected: null, playing: false, error: null });

  async function refreshPopupStatus() {
    try {
      const status = await notificationStatus();
      if (alive.current) setPopupStatus(status && typeof status === 'object' ? status : null);
    } catch (failure) {
      if (alive.current) setPopupStatus((old) => ({ ...(old ?? {}), lastError: errorText(failure) }));
    }
  }

  const applySound = (answer) => {
    if (alive.current && answer && typeof answer === 'object') setSoundStatus(answer);
  };

  // Opening the page: the sound list (a failure becomes the status text), then the popup status.
  async function open() {
    try {
      applySound(await soundSettings('list', null));
    } catch (failure) {
      if (alive.current) setStatus(errorText(failure));
    }
    await refreshPopupStatus();
  }

  const sound = (action, file = null) => run(async () => applySound(await soundSettings(action, file)));

  const actions = {
    sendTest: () =>
      run(async () => {
        try {
          await testNotification();
          if (alive.current) setStatus(TEST_SUBMITTED);
        } finally {
          await refreshPopupStatus();
        }
      }),
    refresh: () => run(refreshPopupStatus),
    openSettings: () => run(() => openNotificationSettings()),
    select: (file) => sound('select', file === '' ? null : file),
    preview: () => sound('preview'),
    openFolder: () => sound('openFolder'),
    list: () => sound('list'),
  };

  return { popupStatus, soundStatus, refreshPopupStatus, open, actions };
}

export function DesktopPopupsCard({ popupStatus, actions }) {
  const alert = popupStatus?.blockedReason || popupStatus?.lastError;
  return (
    <section class="settings-card">
      <h3>Desktop popups</h3>
      {alert ? (
        <p class="error" role="alert">
          {alert}
        </p>
      ) : (
        <p class="muted">
          Popups follow your desktop notification preferences. Do not disturb and disabled banners can hide them even when
          the sound plays.
        </p>
      )}
      <div class="inline-actions">
        <button type="button" onClick={actions.sendTest}>
          Send a test notification
        </button>
        <button type="button" onClick={actions.refresh}>
          Refresh popup status
        </button>
        {popupStatus?.settingsPanel === true && (
          <button type="button" onClick={actions.openSettings}>
            Notification settings
          </button>
        )}
      </div>
    </section>
  );
}

export function NotificationSoundCard({ busy, soundStatus, actions }) {
  const files = Array.isArray(soundStatus.files) ? soundStatus.files.filter((f) => typeof f === 'string') : [];
  const selected = typeof soundStatus.selected === 'string' ? soundStatus.selected : null;
  const value = selected === null ? '' : (files.find((f) => f.toLowerCase() === selected.toLowerCase()) ?? selected);
  return (
    <section class="settings-card">
      <h3>Notification sound</h3>
      <label class="stacked">
        Sound
        <select value={value} disabled={busy} onChange={(e) => actions.select(e.currentTarget.value)}>
          <option value="">Silent</option>
          {files.map((file) => (
            <option key={file} value={file}>
              {soundLabel(file)}
            </option>
          ))}
        </select>
      </label>
      <div class="inline-actions">
        <button type="button" onClick={actions.preview}>
          Preview
        </button>
        <button type="button" onClick={actions.openFolder}>
          Open sounds folder
        </button>
        <button type="button" onClick={actions.list}>
          Refresh files
        </button>
      </div>
      <p class="muted">
        Add PCM WAV files here to use your own sounds. The selected sound stays in memory; overlapping notifications play
        once.
      </p>
      {soundStatus.error && (
        <p class="error" role="alert">
          {soundStatus.error}
        </p>
      )}
    </section>
  );
}
