// The settings page: its navigation, one action runner with its status line, the unsaved-change guard,
// and its sections.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, appVersion, startup, accessConfiguration, boundCommandCaller } from '../host/index.js';
import { PREFERENCES_FILE, parseTrustedHosts, trustedHostsText } from '../lib/previews.js';
import { savePlaybackHosts } from '../state/previews.js';
import * as store from '../state/store.js';
import { useAppearance, AppearanceSection, showThemeEditor } from './appearance/AppearanceSection.jsx';
import { GifSearchCard, readGifReadiness } from './gifs/GifSearchCard.jsx';
import { CHECKS_FAILED, SecuritySection } from './settings/SecuritySection.jsx';
import { UpdatesCard } from './UpdatesCard.jsx';
import { VerificationPanel, useVerification } from './settings/VerificationPanel.jsx';
import { ProfileSection } from './profile/ProfileSection.jsx';
import { useProfileEditor } from './profile/useProfileEditor.js';
import { DesktopPopupsCard, NotificationSoundCard, usePopupsAndSounds } from './settings/NotificationCards.jsx';

const SECTIONS = [
  { key: 'general', label: 'General', heading: 'Make yourself at home' },
  { key: 'profile', label: 'Profile', heading: 'Your profile' },
  { key: 'appearance', label: 'Appearance', heading: 'Appearance' },
  { key: 'notifications', label: 'Notifications & privacy', heading: 'Notifications & privacy' },
  { key: 'security', label: 'Security & recovery', heading: 'Security & recovery' },
  { key: 'playback', label: 'Playback', heading: 'Playback' },
  { key: 'updates', label: 'Updates & what’s new', heading: 'Updates & what’s new' },
];

const offered = (key) => SECTIONS.find((section) => section.key === key) ?? SECTIONS[0];

export const DEFAULT_PERSONAL_SETTINGS = {
  quietEnabled: false,
  quietStartMinutes: 1320,
  quietEndMinutes: 420,
  sendTyping: true,
  publicReceipts: false,
};

// The defaults overlaid with what the account has stored.
function personalSettingsOf(app) {
  const stored = app?.features?.settings;
  const plain = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  return { ...DEFAULT_PERSONAL_SETTINGS, ...plain };
}

const two = (n) => String(n).padStart(2, '0');

// 1320 shows as "22:00"; a minute count that is not one shows as an empty field.
function timeText(minutes) {
  return Number.isInteger(minutes) && minutes >= 0 && minutes < 1440 ? `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}` : '';
}

// "22:00" is 1320; an emptied or partial field holds no minute count (null).
function minutesOf(text) {
  const match = /^(\d{2}):(\d{2})$/.exec(text);
  if (!match) return null;
  const [hours, minutes] = [Number(match[1]), Number(match[2])];
  return hours < 24 && minutes < 60 ? hours * 60 + minutes : null;
}

function Toggle({ label, checked, disabled, onChange }) {
  return (
    <label class="toggle">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

function GeneralSection({ app, busy, run, startupState, changeStartup, checkHealth, onClose, onDisconnect }) {
  const account = app?.account ?? {};
  return (
    <>
      <section class="settings-card">
        <h3>Start with your computer</h3>
        <Toggle
          label="Start Tovan Chat when I sign in"
          checked={startupState.enabled}
          disabled={busy}
          onChange={(value) => changeStartup(value, null)}
        />
        <Toggle
          label="Show the window when started automatically"
          checked={startupState.show}
          disabled={busy}
          onChange={(value) => changeStartup(null, value)}
        />
        <p class="muted">Window size and position are remembered. Closing the window keeps Tovan Chat in the tray.</p>
      </section>
      <section class="settings-card">
        <h3>Connection and account health</h3>
        <p>
          Your account is {account.userId}. Device: {account.deviceId}.
        </p>
        <div class="inline-actions">
          <button type="button" onClick={checkHealth}>
            Check account health
          </button>
          <button type="button" onClick={onClose}>
            Open conversations
          </button>
        </div>
      </section>
      <section class="settings-card">
        <h3>Disconnect this device</h3>
        <p>
          Your saved account, encryption keys, drafts and unfinished deliveries stay on this computer. Use Reconnect on the
          sign-in screen to resume.
        </p>
        <button type="button" class="danger" disabled={busy} onClick={() => run(onDisconnect)}>
          Disconnect account
        </button>
      </section>
    </>
  );
}

function NotificationsSection({ busy, settings, setSettings, times, setTimes, saveSettings, popups }) {
  const change = (key, value) => setSettings({ ...settings, [key]: value });
  const changeTime = (field, key, text) => {
    setTimes({ ...times, [field]: text });
    setSettings({ ...settings, [key]: minutesOf(text) });
  };
  const complete = Number.isInteger(settings.quietStartMinutes) && Number.isInteger(settings.quietEndMinutes);
  return (
    <>
    <DesktopPopupsCard popupStatus={popups.popupStatus} actions={popups.actions} />
    <NotificationSoundCard busy={busy} soundStatus={popups.soundStatus} actions={popups.actions} />
    <section class="settings-card">
      <h3>Quiet hours</h3>
      <Toggle label="Enable quiet hours" checked={settings.quietEnabled === true} onChange={(v) => change('quietEnabled', v)} />
      <div class="inline-fields">
        <label>
          From
          <input type="time" value={times.from} onInput={(e) => changeTime('from', 'quietStartMinutes', e.currentTarget.value)} />
        </label>
        <label>
          Until
          <input type="time" value={times.until} onInput={(e) => changeTime('until', 'quietEndMinutes', e.currentTarget.value)} />
        </label>
      </div>
      <h3>Privacy</h3>
      <Toggle label="Send typing indicators" checked={settings.sendTyping === true} onChange={(v) => change('sendTyping', v)} />
      <Toggle
        label="Share public read receipts"
        checked={settings.publicReceipts === true}
        onChange={(v) => change('publicReceipts', v)}
      />
      {!complete && <p class="field-hint">Enter both times</p>}
      <button type="button" class="primary" disabled={busy || !complete} onClick={saveSettings}>
        Save personal settings
      </button>
    </section>
    </>
  );
}

function PlaybackSection({ hosts, setHosts, saveHosts, gifCard }) {
  return (
    <>
    {gifCard}
    <section class="settings-card">
      <h3>Embedded playback</h3>
      <p class="muted">Only trust exact HTTPS hosts that you recognise. Other links open in your browser.</p>
      <label class="stacked">
        Trusted hosts, one per line
        <textarea rows={5} value={hosts} onInput={(e) => setHosts(e.currentTarget.value)} />
      </label>
      <button type="button" class="primary" onClick={saveHosts}>
        Save playback preferences
      </button>
    </section>
    </>
  );
}

export function SettingsPage({ app, initialSection, quitting, quitStatus, onDirty, onBusy, onQuit, onClose, onDisconnect }) {
  const [section, setSection] = useState(() => offered(initialSection).key);
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState({ text: '', failed: false });
  const [startupState, setStartupState] = useState({ enabled: false, show: true });
  const [settings, setSettings] = useState(() => personalSettingsOf(app));
  const [times, setTimes] = useState(() => {
    const first = personalSettingsOf(app);
    return { from: timeText(first.quietStartMinutes), until: timeText(first.quietEndMinutes) };
  });
  const [hosts, setHosts] = useState('');
  // The three health checks' last answers, each null until it first succeeds.
  const [checks, setChecks] = useState({ health: null, verification: null, connection: null });
  // The recovery key field, and a key this page created; both live only while the page is open.
  const [recoveryKey, setRecoveryKey] = useState('');
  const [createdKey, setCreatedKey] = useState('');
  const [keyStored, setKeyStored] = useState(() => app?.features?.recoveryKeyStoredSafely === true);
  const [testConfirmed, setTestConfirmed] = useState(() => app?.features?.notificationTestConfirmed === true);
  const [baselines, setBaselines] = useState(() => new Map());
  const [loaded, setLoaded] = useState(false);
  const running = useRef(false);
  const alive = useRef(true);
  const content = useRef(null);
  const scrolls = useRef(new Map());
  const versionRequest = useRef(0);
  const reported = useRef(false);
  // Bound to the account of the moment the page opened: a later account's answers are not this page's.
  const command = useRef(null);
  if (!command.current) command.current = boundCommandCaller();
  const popups = usePopupsAndSounds({ alive, run, setStatus });

  const appearance = useAppearance();
  const [gifReady, setGifReady] = useState(false);
  const baseline = (key, value) => setBaselines((old) => new Map(old).set(key, JSON.stringify(value)));
  const profile = useProfileEditor({ command: command.current, ownUserId: app?.account?.userId ?? '', baseline, alive, setStatus });
  const guarded = { settings, hosts, theme: appearance.guarded, ...profile.guarded };
  // A new recovery key not yet marked as stored would be lost with the page.
  const unstoredKey = createdKey !== '' && !keyStored;
  const dirty =
    unstoredKey ||
    (loaded &&
      (profile.bannerPending ||
        Object.entries(guarded).some(([key, value]) => baselines.has(key) && baselines.get(key) !== JSON.stringify(value))));

  useEffect(() => {
    if (dirty === reported.current) return;
    reported.current = dirty;
    onDirty?.(dirty);
  }, [dirty]);

  const firstSection = useRef(true);
  useEffect(() => {
    if (firstSection.current) {
      firstSection.current = false;
      return;
    }
    setSection(offered(initialSection).key);
    if (offered(initialSection).key === 'security') refreshChecks();
  }, [initialSection]);

  async function readVersion() {
    const request = ++versionRequest.current;
    setVersion({ text: '', failed: false });
    try {
      const text = await appVersion();
      if (request === versionRequest.current) setVersion({ text: String(text), failed: false });
    } catch {
      if (request === versionRequest.current) setVersion({ text: '', failed: true });
    }
  }

  // Opening: each read that fails shows its text, and the others still run, so that what did load gets
  // its baseline and the guard keeps working.
  async function open() {
    await popups.open();
    const failures = [];
    const themeBaseline = await appearance.load().catch((f) => (failures.push(f), undefined));
    const loadedHosts = await accessConfiguration(PREFERENCES_FILE).then(trustedHostsText, (f) => (failures.push(f), ''));
    const answer = await startup(null, null).catch((f) => (failures.push(f), null));
    if (!alive.current) return;
    setHosts(loadedHosts);
    if (answer) setStartupState({ enabled: answer.enabled === true, show: answer.show !== false });
    setBaselines(new Map([
      ['settings', JSON.stringify(personalSettingsOf(app))],
      ['hosts', JSON.stringify(loadedHosts)],
      ...(themeBaseline ? [['theme', JSON.stringify(themeBaseline)]] : []),
    ]));
    setLoaded(true);
    if (offered(initialSection).key === 'security') await refreshChecks();
    if (failures.length) throw failures[0];
    profile.load();
  }

  // The three checks at once; each that answers replaces its result, and any failure is reported.
  async function refreshChecks() {
    const outcomes = await Promise.allSettled(
      ['accountHealth', 'verificationStatus', 'connection'].map((name) => command.current(name, {})),
    );
    if (!alive.current) return;
    const [health, verification, connection] = outcomes.map((o) => (o.status === 'fulfilled' ? o.value : undefined));
    setChecks((old) => ({
      health: health ?? old.health,
      verification: verification ?? old.verification,
      connection: connection ?? old.connection,
    }));
    if (outcomes.some((o) => o.status === 'rejected')) setStatus(CHECKS_FAILED);
  }

  useEffect(() => {
    onDirty?.(false);
    readVersion();
    readGifReadiness().then((ready) => alive.current && ready !== null && setGifReady(ready));
    run(open);
    return () => {
      alive.current = false;
      appearance.restore();
      versionRequest.current += 1;
      onDirty?.(false);
      onBusy?.(false);
    };
  }, []);

  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = scrolls.current.get(section) ?? 0;
  }, [section]);

  // One action at a time; a second one started meanwhile is dropped.
  async function run(action) {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    onBusy?.(true);
    setStatus('');
    try {
      await action();
    } catch (failure) {
      if (alive.current) setStatus(errorText(failure));
    } finally {
      running.current = false;
      if (alive.current) setBusy(false);
      onBusy?.(false);
    }
  }

  function enter(key) {
    if (content.current) scrolls.current.set(section, content.current.scrollTop);
    setSection(key);
    setStatus('');
  }

  function choose(key) {
    enter(key);
    if (key === 'security') refreshChecks();
    if (key === 'notifications') popups.refreshPopupStatus();
  }

  const checkHealth = () => {
    enter('security');
    run(refreshChecks);
  };

  const copyText = (text) => navigator.clipboard.writeText(text);

  const security = {
    refresh: () => run(refreshChecks),
    reconnect: () =>
      run(async () => {
        await command.current('reconnect', {});
        await refreshChecks();
      }),
    copyDiagnostics: () =>
      run(async () => {
        const diagnostics = await command.current('diagnostics', {});
        await copyText(JSON.stringify(diagnostics, null, 2));
        if (alive.current)
          setStatus(
            'Safe diagnostics copied. They contain version, platform and counts, without your account, rooms, content, credentials or raw errors.',
          );
      }),
    storedSafely: (value) =>
      run(async () => {
        await command.current('readiness', { recoveryKeyStoredSafely: value });
        const snap = store.snapshot.value;
        if (snap?.features) store.snapshot.value = { ...snap, features: { ...snap.features, recoveryKeyStoredSafely: value } };
        if (alive.current) setKeyStored(value);
      }),
    sendTest: popups.actions.sendTest,
    testConfirmed: (value) =>
      run(async () => {
        await command.current('readiness', { notificationTestConfirmed: value });
        const snap = store.snapshot.value;
        if (snap?.features) store.snapshot.value = { ...snap, features: { ...snap.features, notificationTestConfirmed: value } };
        if (alive.current) setTestConfirmed(value);
      }),
    restore: () =>
      run(async () => {
        await command.current('restoreRecoveryKey', { recoveryKey });
        if (!alive.current) return;
        setRecoveryKey('');
        setStatus('Recovery key restored');
        // The device's status and the backup change with the restored keys.
        refreshChecks();
      }),
    create: () =>
      run(async () => {
        const answer = await command.current('recoveryEnable', { confirmed: true });
        if (!alive.current) return;
        const key = typeof answer?.recoveryKey === 'string' ? answer.recoveryKey : '';
        setRecoveryKey(key);
        setCreatedKey(key);
        setStatus('New recovery key created. Copy it somewhere safe before leaving this page.');
        refreshChecks();
      }),
    copyKey: () => run(() => copyText(recoveryKey)),
  };

  const verification = useVerification({ run, command: command.current, onStatus: setStatus, onFinished: security.refresh });

  const changeStartup = (enabled, show) =>
    run(async () => {
      const answer = await startup(enabled, show);
      if (!alive.current) return;
      setStartupState({ enabled: answer?.enabled === true, show: answer?.show !== false });
    });

  const saveSettings = () =>
    run(async () => {
      const sent = { ...settings };
      const stored = await command.current('personalSettings', { settings: sent });
      // The composer reads the typing switch from the snapshot: what was saved counts at once, not
      // only after the next snapshot.
      const snap = store.snapshot.value;
      const saved = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : sent;
      store.snapshot.value = { ...snap, features: { ...snap.features, settings: saved } };
      if (!alive.current) return;
      baseline('settings', sent);
      setStatus('Personal settings saved');
    });

  const saveHosts = () =>
    run(async () => {
      const typed = hosts;
      await savePlaybackHosts(parseTrustedHosts(typed));
      if (!alive.current) return;
      baseline('hosts', typed);
      setStatus('Playback preferences saved');
    });

  const current = offered(section);
  return (
    <div class="settings-plane">
      <nav class="settings-nav" aria-label="Settings categories">
        <h2>Your settings</h2>
        <p class="settings-version" aria-label="Application version">
          Tovan Chat · {version.failed ? 'Version unavailable' : version.text || 'Loading version…'}
          {version.failed && (
            <button type="button" class="link-button" onClick={readVersion}>
              Retry version
            </button>
          )}
        </p>
        {SECTIONS.map((entry) => (
          <button
            key={entry.key}
            type="button"
            class={entry.key === current.key ? 'selected' : undefined}
            aria-current={entry.key === current.key ? 'page' : undefined}
            onClick={() => choose(entry.key)}
          >
            {entry.label}
          </button>
        ))}
        {current.key === 'appearance' && (
          <button type="button" class="settings-subitem" onClick={() => showThemeEditor(appearance)}>
            Theme editor
          </button>
        )}
        <button type="button" class="back-chat" onClick={onClose}>
          ← Back to chat
        </button>
        <button type="button" class="danger" disabled={quitting} onClick={onQuit}>
          {quitting ? 'Saving and quitting…' : 'Quit Tovan Chat'}
        </button>
        {quitStatus && (
          <p class="quit-status" role="status">
            {quitStatus}
          </p>
        )}
      </nav>
      <div class="settings-content" ref={content}>
        <header class="settings-header">
          <h1>{current.heading}</h1>
          <p class="muted">Changes stay on this device unless marked as shared.</p>
        </header>
        {status && (
          <p class="settings-status" role="status">
            {status}
          </p>
        )}
        {current.key === 'general' && (
          <GeneralSection
            app={app}
            busy={busy}
            run={run}
            startupState={startupState}
            changeStartup={changeStartup}
            checkHealth={checkHealth}
            onClose={onClose}
            onDisconnect={onDisconnect}
          />
        )}
        {current.key === 'notifications' && (
          <NotificationsSection
            busy={busy}
            settings={settings}
            setSettings={setSettings}
            times={times}
            setTimes={setTimes}
            saveSettings={saveSettings}
            popups={popups}
          />
        )}
        {current.key === 'appearance' && (
          <AppearanceSection appearance={appearance} busy={busy} run={run} setStatus={setStatus} recordBaseline={baseline} />
        )}
        {current.key === 'playback' && (
          <PlaybackSection
            hosts={hosts}
            setHosts={setHosts}
            saveHosts={saveHosts}
            gifCard={<GifSearchCard ready={gifReady} setReady={setGifReady} busy={busy} run={run} setStatus={setStatus} />}
          />
        )}
        {current.key === 'security' && (
          <SecuritySection
            app={app}
            busy={busy}
            checks={checks}
            keyStored={keyStored}
            testConfirmed={testConfirmed}
            recoveryKey={recoveryKey}
            setRecoveryKey={setRecoveryKey}
            createdKey={createdKey}
            actions={security}
            verificationPanel={<VerificationPanel busy={busy} flow={verification} />}
          />
        )}
        {current.key === 'updates' && <UpdatesCard />}
        {current.key === 'profile' && <ProfileSection editor={profile} ownUserId={app?.account?.userId ?? ''} busy={busy} run={run} />}
      </div>
    </div>
  );
}
