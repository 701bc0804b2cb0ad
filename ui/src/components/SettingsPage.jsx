// The settings page: its navigation, one action runner with its status line, and the sections the
// native side can serve today (start-up, profile, appearance, notifications, recovery, playback and
// updates join the list together with the host and account commands they need).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../host/index.js';

const SECTIONS = [{ key: 'general', label: 'General', heading: 'Make yourself at home' }];

const offered = (key) => SECTIONS.find((section) => section.key === key) ?? SECTIONS[0];

function GeneralSection({ app, busy, run, onClose, onDisconnect }) {
  const account = app?.account ?? {};
  return (
    <>
      <section class="settings-card">
        <h3>Connection and account health</h3>
        <p>
          Your account is {account.userId}. Device: {account.deviceId}.
        </p>
        <div class="inline-actions">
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

export function SettingsPage({ app, initialSection, quitting, quitStatus, onDirty, onBusy, onQuit, onClose, onDisconnect }) {
  const [section, setSection] = useState(() => offered(initialSection).key);
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const alive = useRef(true);
  const content = useRef(null);
  const scrolls = useRef(new Map());

  useEffect(() => {
    setSection(offered(initialSection).key);
  }, [initialSection]);

  // Nothing of the offered sections can be left unsaved; the page still says so when it opens and closes.
  useEffect(() => {
    onDirty?.(false);
    return () => {
      alive.current = false;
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

  function choose(key) {
    if (content.current) scrolls.current.set(section, content.current.scrollTop);
    setSection(key);
    setStatus('');
  }

  const current = offered(section);
  return (
    <div class="settings-plane">
      <nav class="settings-nav" aria-label="Settings categories">
        <h2>Your settings</h2>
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
          <GeneralSection app={app} busy={busy} run={run} onClose={onClose} onDisconnect={onDisconnect} />
        )}
      </div>
    </div>
  );
}
