// The "Verify this device" card: emoji verification of this device against another device of the
// account. One poll runs at a time, every two seconds, until the flow is done or cancelled or a poll
// fails. The flow belongs to the whole settings page (`useVerification`), so moving between its sections
// keeps it; closing the page while a flow is unfinished cancels it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../host/index.js';

export const VERIFICATION_POLL_MS = 2000;
const FINISHED = new Set(['done', 'cancelled']);

// An emoji entry as {symbol, description}, whichever of the known shapes it comes in.
export function emojiCell(entry) {
  if (Array.isArray(entry)) return { symbol: String(entry[0] ?? ''), description: String(entry[1] ?? '') };
  const symbol = entry?.symbol ?? entry?.emoji ?? '';
  return { symbol: String(symbol), description: String(entry?.description ?? '') };
}

// The verification state and its poll, held by the settings page for as long as it is open. `run` is the
// page's action runner, `command` its command caller, `onStatus` sets its status text and `onFinished`
// refreshes its checks once a flow is done.
export function useVerification({ run, command, onStatus, onFinished }) {
  const [verification, setVerification] = useState(null);
  // generation: bumped whenever the running poll is stopped or replaced; an answer of an older one is void.
  const flow = useRef({ generation: 0, timer: null, polling: false, again: false, last: null, alive: true });

  function stop() {
    const f = flow.current;
    f.generation += 1;
    clearTimeout(f.timer);
    f.timer = null;
    f.again = false;
  }

  function show(state) {
    flow.current.last = state;
    if (flow.current.alive) setVerification(state);
  }

  function later(generation) {
    const f = flow.current;
    clearTimeout(f.timer);
    f.timer = setTimeout(() => poll(generation), VERIFICATION_POLL_MS);
  }

  async function poll(generation) {
    const f = flow.current;
    if (!f.alive || generation !== f.generation) return;
    // Never two at once: one asked for meanwhile follows when this one has answered.
    if (f.polling) {
      f.again = true;
      return;
    }
    clearTimeout(f.timer);
    f.timer = null;
    f.polling = true;
    let answer = null;
    let failure;
    try {
      answer = await command('pollVerification', {});
    } catch (caught) {
      failure = caught;
    }
    f.polling = false;
    if (!f.alive) return;
    if (generation !== f.generation) {
      if (f.again) {
        f.again = false;
        poll(f.generation);
      }
      return;
    }
    if (failure !== undefined) {
      stop();
      onStatus?.(errorText(failure));
      return;
    }
    show(answer);
    if (FINISHED.has(answer?.state)) {
      stop();
      // This device's standing comes from the status check, not from the flow's own answer.
      if (answer.state === 'done') onFinished?.();
      return;
    }
    if (f.again) {
      f.again = false;
      poll(generation);
      return;
    }
    later(generation);
  }

  const start = () =>
    run(async () => {
      const answer = await command('requestVerification', {});
      if (!flow.current.alive) return;
      stop();
      show(answer);
      later(flow.current.generation);
    });

  const match = () =>
    run(async () => {
      await command('confirmVerification', {});
      poll(flow.current.generation);
    });

  const cancel = () =>
    run(async () => {
      await command('cancelVerification', {});
      stop();
      show(null);
    });

  useEffect(
    () => () => {
      const f = flow.current;
      const last = f.last;
      stop();
      f.alive = false;
      if (last && !FINISHED.has(last.state)) command('cancelVerification', {}).catch(() => {});
    },
    [],
  );

  return { verification, start, match, cancel };
}

// `flow`: what `useVerification` gives.
export function VerificationPanel({ busy, flow }) {
  const { verification, start, match, cancel } = flow;
  const emojis = Array.isArray(verification?.emojis) ? verification.emojis.map(emojiCell) : null;
  return (
    <section class="settings-card">
      <h3>Verify this device</h3>
      <p>Compare the emoji with another trusted Matrix device.</p>
      <div class="inline-actions">
        <button type="button" disabled={busy} onClick={start}>
          Start verification
        </button>
      </div>
      {verification && (
        <div class="verification-flow">
          <p class="verification-state" aria-label="Verification state">
            {String(verification.state ?? '')}
          </p>
          {emojis && (
            <ul class="verification-emoji-list" aria-label="Verification emoji">
              {emojis.map((cell, i) => (
                <li key={i} class="verification-emoji">
                  <span class="verification-symbol">{cell.symbol}</span>
                  <span class="verification-description">{cell.description}</span>
                </li>
              ))}
            </ul>
          )}
          <div class="inline-actions">
            {emojis && (
              <button type="button" class="primary" onClick={match}>
                They match
              </button>
            )}
            <button type="button" onClick={cancel}>
              Cancel verification
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
