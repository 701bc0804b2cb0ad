import * as s from '../state/store.js';
import { runAction } from '../state/status.js';
import { submitSignIn, retrySavedAccount } from '../state/account.js';

export function SignInPage() {
  const form = s.signInForm.value;
  const set = (key) => (event) => (s.signInForm.value = { ...s.signInForm.value, [key]: event.currentTarget.value });
  const saved = s.snapshot.value.hasSavedSession;
  return (
    <main class="sign-in">
      <div class="sign-in-card">
        <div class="sign-in-emblem">
          <img src="/app-icon.png" alt="" />
        </div>
        <h1>A little closer.</h1>
        <p class="muted">Welcome to Tovan Chat. Sign in to your Matrix account.</p>
        {saved ? (
          <>
            <p class="notice">Your saved account is kept on this device. Restore it to retain your session and encryption keys.</p>
            <button type="button" class="primary" disabled={s.busy.value} onClick={() => runAction(retrySavedAccount)}>
              Retry saved account
            </button>
          </>
        ) : (
          <form
            onSubmit={(event) => {
              event.preventDefault();
              runAction(submitSignIn);
            }}
          >
            <label>
              Homeserver
              <input type="url" required value={form.homeserver} onInput={set('homeserver')} />
            </label>
            <label>
              Matrix ID
              <input type="text" required placeholder="@name:example.org" value={form.userId} onInput={set('userId')} autoComplete="username" />
            </label>
            <label>
              Password
              <input type="password" required value={form.password} onInput={set('password')} autoComplete="current-password" />
            </label>
            <button type="submit" class="primary" disabled={s.busy.value}>
              {s.busy.value ? 'Connecting…' : 'Sign in'}
            </button>
          </form>
        )}
        {s.status.value && (
          <p class="error" role="alert">
            {s.status.value}
          </p>
        )}
      </div>
    </main>
  );
}
