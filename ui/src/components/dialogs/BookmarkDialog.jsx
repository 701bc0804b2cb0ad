import * as s from '../../state/store.js';
import { runAction } from '../../state/status.js';
import { closeDialog } from '../../state/dialogs.js';
import { saveBookmark } from '../../state/messages.js';

export function BookmarkDialog() {
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        runAction(saveBookmark);
      }}
    >
      <label>
        Description (optional)
        <textarea
          maxLength={280}
          placeholder="What would help you find this later?"
          value={s.dialogText.value}
          onInput={(e) => (s.dialogText.value = e.currentTarget.value)}
          autoFocus
        />
      </label>
      <footer>
        <button type="button" onClick={() => closeDialog()}>
          Cancel
        </button>
        <button type="submit" class="primary" disabled={s.busy.value}>
          OK
        </button>
      </footer>
    </form>
  );
}
