// The "GIF search" card of the Playback settings: readiness, and the user's own service key.
import { useState } from 'preact/hooks';
import { gifKey } from '../../host/index.js';

// The readiness at opening; null when it could not be asked.
export function readGifReadiness() {
  return gifKey(null).then((ready) => ready === true, () => null);
}

export function GifSearchCard({ ready, setReady, busy, run, setStatus }) {
  const [key, setKey] = useState('');
  const change = (value, done) =>
    run(async () => {
      setKey('');
      const answer = await gifKey(value);
      setReady(answer === true);
      setStatus(done);
    });
  return (
    <section class="settings-card">
      <h3>GIF search</h3>
      <p class="muted">Search and send GIFs from the message composer.</p>
      <p>{ready ? 'GIF search is ready.' : 'GIF search is unavailable.'}</p>
      <details>
        <summary>Advanced GIF settings</summary>
        <p class="muted">Tovan Chat includes a Klipy key. You can optionally save your own key in this device’s credential store.</p>
        <label class="stacked">
          Klipy API key
          <input type="password" autocomplete="off" value={key} onInput={(e) => setKey(e.currentTarget.value)} />
        </label>
        <div class="inline-actions">
          <button type="button" disabled={busy || key === ''} onClick={() => change(key, 'Custom GIF provider key saved')}>
            Save custom key
          </button>
          <button type="button" disabled={busy} onClick={() => change('', 'Using Tovan Chat’s bundled key')}>
            Use bundled key
          </button>
        </div>
      </details>
    </section>
  );
}
