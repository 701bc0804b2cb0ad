import { useEffect, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, errorText } from '../../host/index.js';
import { useBroughtIntoView } from '../useBroughtIntoView.js';

const MAX_ANSWERS = 20;

// A random UUID as 32 lowercase hexadecimal digits.
export function newTransactionId() {
  return crypto.randomUUID().replaceAll('-', '');
}

function CreateForm({ busy, onsubmit, onclose }) {
  const [question, setQuestion] = useState('');
  const [answers, setAnswers] = useState(['', '']);
  const [maximum, setMaximum] = useState('1');
  const [hidden, setHidden] = useState(false);
  const removeAnswer = (index) => {
    const next = answers.filter((_, i) => i !== index);
    setAnswers(next);
    if (maximum !== '' && Number(maximum) > next.length) setMaximum(String(next.length));
  };
  return (
    <form
      class="poll-create"
      onSubmit={(event) => {
        event.preventDefault();
        onsubmit({ question, answers, maximum: maximum === '' ? null : Number(maximum), undisclosed: hidden });
      }}
    >
      <label>
        Question
        <input type="text" required maxLength={500} value={question} onInput={(e) => setQuestion(e.currentTarget.value)} />
      </label>
      {answers.map((answer, index) => (
        <div class="poll-answer-row" key={index}>
          <label class="poll-answer-field">
            {`Answer ${index + 1}`}
            <input
              type="text"
              class="poll-answer-input"
              required
              maxLength={200}
              value={answer}
              onInput={(e) => setAnswers(answers.map((a, i) => (i === index ? e.currentTarget.value : a)))}
            />
          </label>
          {answers.length > 2 && (
            <button type="button" class="icon" aria-label={`Remove answer ${index + 1}`} onClick={() => removeAnswer(index)}>
              ×
            </button>
          )}
        </div>
      ))}
      {answers.length < MAX_ANSWERS && (
        <button type="button" onClick={() => setAnswers([...answers, ''])}>
          Add answer
        </button>
      )}
      <label>
        Selections per person
        <input type="number" min={1} max={answers.length} value={maximum} onInput={(e) => setMaximum(e.currentTarget.value)} />
      </label>
      <label class="toggle">
        <input type="checkbox" checked={hidden} onChange={(e) => setHidden(e.currentTarget.checked)} />
        Hide results until the poll ends
      </label>
      <p class="notice">Polls are not anonymous. Other Matrix clients can inspect individual vote events.</p>
      <footer>
        <button type="button" onClick={onclose}>
          Cancel
        </button>
        <button type="submit" class="primary" disabled={busy}>
          Create poll
        </button>
      </footer>
    </form>
  );
}

function PollView({ poll, selection, setSelection, busy, ownUserId, confirming, setConfirming, actions }) {
  const confirmShown = useBroughtIntoView(confirming);
  const open = !poll.ended;
  const shown = !(poll.undisclosed && !poll.ended);
  const full = selection.length >= poll.maxSelections;
  return (
    <div class="poll-view">
      <h3>{poll.question}</h3>
      {poll.incomplete && (
        <p class="notice">
          {`Results are partial. ${poll.next != null ? 'Load the remaining votes to see complete results.' : 'Some votes need encryption keys.'}`}
        </p>
      )}
      {poll.undisclosed && !poll.ended && (
        <p class="muted">Results will be shown when the creator ends the poll. Votes are not anonymous.</p>
      )}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          actions.vote();
        }}
      >
        {poll.answers.map((answer) => {
          const ticked = selection.includes(answer.id);
          return (
            <label class="poll-option" key={answer.id}>
              <input
                type="checkbox"
                checked={ticked}
                disabled={busy || poll.ended || (!ticked && full)}
                onChange={() => setSelection(ticked ? selection.filter((id) => id !== answer.id) : [...selection, answer.id])}
              />
              <span class="poll-option-text">{answer.text}</span>
              {shown && <strong class="poll-count">{poll.counts?.[answer.id] ?? 0}</strong>}
            </label>
          );
        })}
        <p class="muted">{`${poll.ended ? 'Poll ended' : `Choose up to ${poll.maxSelections}`} · ${poll.voters} voters`}</p>
        {poll.next != null && (
          <button type="button" disabled={busy} onClick={actions.more}>
            Load more votes
          </button>
        )}
        <footer>
          {open && (
            <>
              <button type="button" disabled={busy} onClick={actions.withdraw}>
                Withdraw vote
              </button>
              <button type="submit" class="primary" disabled={busy}>
                Vote
              </button>
            </>
          )}
          <button type="button" disabled={busy} onClick={actions.refresh}>
            Refresh
          </button>
        </footer>
      </form>
      {poll.senderId === ownUserId && open && (
        <button type="button" class="danger" onClick={() => setConfirming(true)}>
          End poll
        </button>
      )}
      {confirming && (
        <div class="poll-end-confirm" ref={confirmShown}>
          <p>End this poll for everyone?</p>
          <button type="button" onClick={() => setConfirming(false)}>
            Cancel
          </button>
          <button type="button" class="danger" disabled={busy} onClick={actions.end}>
            Confirm end
          </button>
        </div>
      )}
    </div>
  );
}

// Creates a poll in the open room, or shows one (eventId) with voting, paging and, for its
// creator, ending. Counting and sending are the native side's.
export function PollDialog({ roomId, eventId, ownUserId, onclose, oncreated }) {
  const [caller] = useState(() => boundCommandCaller());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [poll, setPoll] = useState(null);
  const [selection, setSelection] = useState([]);
  const [confirming, setConfirming] = useState(false);
  const busyRef = useRef(false);
  const pollRef = useRef(null);
  const missingKeys = useRef(false);
  const creation = useRef({ key: null, id: null });
  const lastVote = useRef({ key: null, id: null });

  const runPollAction = async (work) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const loadPoll = async (more = false) => {
    const answer = await caller('pollPage', { roomId, eventId, from: more ? pollRef.current?.next ?? null : null });
    if (!more) missingKeys.current = false;
    if (answer.missingKeys === true) missingKeys.current = true;
    const next = { ...answer, incomplete: Boolean(answer.incomplete) || missingKeys.current };
    pollRef.current = next;
    setPoll(next);
    setSelection(Array.isArray(answer.myAnswers) ? answer.myAnswers : []);
  };

  // A vote's transaction ID is kept only to retry a vote that failed: after a success the same
  // choice again (say, after a change on another device) must be a new event.
  const submitVote = async (chosen) => {
    const key = JSON.stringify(chosen);
    const remembered = lastVote.current;
    const transactionId = key === remembered.key && remembered.id ? remembered.id : newTransactionId();
    lastVote.current = { key, id: transactionId };
    await caller('pollVote', { roomId, eventId, answers: chosen, transactionId });
    lastVote.current = { key: null, id: null };
    await loadPoll();
  };

  const create = (form) =>
    runPollAction(async () => {
      const key = JSON.stringify(form);
      const transactionId = key === creation.current.key && creation.current.id ? creation.current.id : newTransactionId();
      creation.current = { key, id: transactionId };
      await caller('pollCreate', {
        roomId,
        question: form.question,
        answers: form.answers.map((a) => a.trim()),
        maxSelections: form.maximum,
        undisclosed: form.undisclosed,
        transactionId,
      });
      await oncreated?.();
      onclose();
    });

  useEffect(() => {
    if (eventId) runPollAction(() => loadPoll());
  }, []);

  const actions = {
    vote: () => runPollAction(() => submitVote(selection)),
    withdraw: () =>
      runPollAction(async () => {
        setSelection([]);
        await submitVote([]);
      }),
    more: () => runPollAction(() => loadPoll(true)),
    refresh: () => runPollAction(() => loadPoll()),
    end: () =>
      runPollAction(async () => {
        await caller('pollEnd', { roomId, eventId, confirmed: true, transactionId: newTransactionId() });
        setConfirming(false);
        await loadPoll();
      }),
  };

  return (
    <div class="poll-dialog">
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {!eventId ? (
        <CreateForm busy={busy} onsubmit={create} onclose={onclose} />
      ) : poll ? (
        <PollView
          poll={poll}
          selection={selection}
          setSelection={setSelection}
          busy={busy}
          ownUserId={ownUserId}
          confirming={confirming}
          setConfirming={setConfirming}
          actions={actions}
        />
      ) : (
        <p class="muted">Loading poll…</p>
      )}
    </div>
  );
}
