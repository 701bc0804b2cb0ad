import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as s from '../state/store.js';
import { boundCommandCaller, errorText } from '../host/index.js';
import {
  composerDom, composerInput, sendComposer, pasteAttachments, pickAttachments, removeAttachment, endEdit, clearReply,
} from '../state/composer.js';
import { backToLatest } from '../state/timeline.js';
import { openDialog } from '../state/dialogs.js';
import { FORMATS, toggleFormatting, formattingShortcut } from '../lib/text.js';
import { typingNamesShown, typingTail } from '../lib/format.js';
import { Icon } from './Icon.jsx';

export function AttachmentChip({ attachment, onopen, onremove }) {
  const [caller] = useState(() => boundCommandCaller());
  const [preview, setPreview] = useState({ url: '', error: '', asked: false });
  const box = useRef(null);
  const ask = () => {
    setPreview({ url: '', error: '', asked: true });
    caller('attachmentPreview', { id: attachment.id }).then(
      (url) => setPreview({ url, error: '', asked: true }),
      (failure) => setPreview({ url: '', error: errorText(failure), asked: true }),
    );
  };
  useEffect(() => {
    if (attachment.kind !== 0 || !box.current) return undefined;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        observer.disconnect();
        ask();
      }
    });
    observer.observe(box.current);
    return () => observer.disconnect();
  }, [attachment.id]);
  const name = attachment.fileName;
  return (
    <div class="attachment-draft">
      {attachment.kind === 0 ? (
        <span class="thumbnail" ref={box}>
          {preview.error ? (
            <button type="button" class="retry" title={preview.error} aria-label={`Retry preview of ${name}`} onClick={ask}>
              <span>Preview unavailable</span> <span>Retry</span>
            </button>
          ) : preview.url ? (
            onopen ? (
              <button type="button" class="open-preview" title="Open full image" aria-label={`Open full image: ${name}`} onClick={onopen}>
                <img src={preview.url} alt={`Preview of ${name}`} onError={() => setPreview({ url: '', error: 'Preview unavailable', asked: true })} />
              </button>
            ) : (
              <img src={preview.url} alt={`Preview of ${name}`} onError={() => setPreview({ url: '', error: 'Preview unavailable', asked: true })} />
            )
          ) : (
            <span class="muted">Loading preview…</span>
          )}
        </span>
      ) : (
        <span class="file-symbol" aria-hidden="true">
          <Icon name="file" size={18} />
        </span>
      )}
      <span class="filename" title={name}>
        {name}
      </span>
      <button type="button" class="remove" title="Remove attachment" aria-label={`Remove ${name}`} onClick={onremove}>
        ×
      </button>
    </div>
  );
}

// Staged images shown in the viewer as unsent items of the own user.
function openDraftImages(attachments, id) {
  const images = attachments.filter((a) => a.kind === 0);
  const own = s.snapshot.value.account?.userId ?? '';
  const items = images.map((a) => ({
    eventId: `draft:${a.id}`,
    roomId: s.openRoom.value?.id ?? '',
    senderId: own,
    senderDisplayName: s.ownProfile.value.displayName || own,
    timestampUnixMs: 0,
    reactions: [],
    content: { kind: 'media', mediaKind: 'Image', draftAttachmentId: a.id, body: a.fileName, fileName: a.fileName, contentType: a.contentType, caption: `Image to send: ${a.fileName}` },
  }));
  openDialog('gallery', { items, index: Math.max(0, images.findIndex((a) => a.id === id)) });
}

function fitHeight(field) {
  if (!field) return;
  const style = getComputedStyle(field);
  const line = parseFloat(style.lineHeight) || 21;
  const padding = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
  const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
  const maximum = 8 * line + padding + borders;
  field.style.height = 'auto';
  const height = Math.min(maximum, Math.max(line + padding + borders, field.scrollHeight + borders));
  field.style.height = `${height}px`;
  field.style.overflowY = field.scrollHeight + borders > maximum ? 'auto' : 'hidden';
}

export function Composer() {
  const field = useRef(null);
  const editing = s.edit.value;
  const d = s.draft.value;
  const room = s.openRoom.value;
  const value = editing ? editing.text : d.text;
  composerDom.field = field.current;
  composerDom.fit = () => fitHeight(field.current);
  useLayoutEffect(() => {
    composerDom.field = field.current;
    fitHeight(field.current);
  }, [value]);
  useEffect(() => {
    const observer = new ResizeObserver(() => fitHeight(field.current));
    observer.observe(field.current);
    return () => observer.disconnect();
  }, []);
  const applyFormat = (format) => {
    const el = field.current;
    if (!el || s.sending.value) return;
    const result = toggleFormatting(el.value, el.selectionStart, el.selectionEnd, format);
    composerInput(result.text);
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(result.start, result.end);
    });
  };
  const onKeyDown = (event) => {
    const format = formattingShortcut(event);
    if (format) {
      event.preventDefault();
      event.stopPropagation();
      applyFormat(format);
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      sendComposer();
    }
  };
  const attach = (
    <button type="button" class="icon tool" aria-label="Attach files" title="Attach files" onClick={pickAttachments}>
      <Icon name="plus" size={18} />
    </button>
  );
  const createPoll = (
    <button type="button" class="icon tool" aria-label="Create poll" title="Create poll" onClick={() => openDialog('poll')}>
      <Icon name="poll" size={18} />
    </button>
  );
  const gifs = (
    <button type="button" class="tool gif-tool" aria-label="GIF picker" title="GIF picker" onClick={() => openDialog('gifs')}>
      GIF
    </button>
  );
  const emoji = (
    <button type="button" class="icon tool" aria-label="Emoji and stickers" title="Emoji and stickers" onClick={() => openDialog('emoji')}>
      <Icon name="emoji" size={18} />
    </button>
  );
  const narrow = s.narrow.value;
  // Each name is isolated so that direction controls in one cannot reorder the rest of the line.
  const typingNames = s.typingNames.value;
  const typing = typingNames.length > 0 && (
    <>
      {typingNamesShown(typingNames).map((name, index) => (
        <>
          {index > 0 && ', '}
          <bdi>{name}</bdi>
        </>
      ))}
      {typingTail(typingNames)}
    </>
  );
  return (
    <div class="composer-area">
      <div class="typing-indicator" role="status" aria-live="polite">
        {typing}
      </div>
      {s.viewingOlder.value && (
        <button type="button" class="notice back-latest" onClick={backToLatest}>
          Viewing older history · Back to latest
        </button>
      )}
      {(editing || d.replyId) && (
        <div class="composer-context">
          {editing ? (
            <>
              <span>Editing message</span>
              <button type="button" onClick={endEdit}>
                Cancel
              </button>
            </>
          ) : (
            <>
              <span>Replying to a message</span>
              <button type="button" aria-label="Cancel reply" onClick={() => clearReply(false)}>
                ×
              </button>
            </>
          )}
        </div>
      )}
      {d.attachments.length > 0 && (
        <div class="composer-attachments" aria-label="Attachments to send">
          {d.attachments.map((attachment) => (
            <AttachmentChip
              key={attachment.id}
              attachment={attachment}
              onremove={() => removeAttachment(attachment.id)}
              onopen={attachment.kind === 0 ? () => openDraftImages(d.attachments, attachment.id) : undefined}
            />
          ))}
        </div>
      )}
      <div class="composer">
        {narrow ? (
          <div class="composer-tools">
            <button
              type="button"
              class="icon tool tools-toggle"
              aria-label="More composer actions"
              aria-expanded={s.toolsOpen.value}
              onClick={() => (s.toolsOpen.value = !s.toolsOpen.value)}
            >
              <Icon name="more" size={18} />
            </button>
            {s.toolsOpen.value && (
              <div class="composer-tools-popover" role="group" aria-label="Composer actions">
                {attach}
                {createPoll}
                {gifs}
                {emoji}
              </div>
            )}
          </div>
        ) : (
          attach
        )}
        <textarea
          ref={field}
          rows={1}
          aria-label={editing ? 'Edit message text or caption' : 'Message'}
          placeholder={`Message ${room?.name ?? ''}`}
          value={value}
          onInput={(e) => composerInput(e.currentTarget.value)}
          onKeyDown={onKeyDown}
          onPaste={pasteAttachments}
        />
        {!narrow && createPoll}
        {!narrow && gifs}
        {!narrow && emoji}
        <button
          type="button"
          class="send-button"
          aria-label={editing ? 'Save edit' : 'Send message'}
          title={editing ? 'Save edit' : 'Send message'}
          disabled={s.busy.value || s.sending.value || s.loading.value}
          onClick={sendComposer}
        >
          <Icon name="send" size={18} />
        </button>
      </div>
      <div class="composer-formatting" role="group" aria-label="Message formatting">
        {Object.entries(FORMATS).map(([format, f]) => (
          <button
            type="button"
            key={format}
            class={`format-button ${format}`}
            aria-label={f.label}
            title={`${f.label} (Ctrl/⌘+${f.key})`}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => applyFormat(format)}
          >
            {f.text}
          </button>
        ))}
        <small class="muted">Markdown supported</small>
      </div>
      <div class="composer-hint muted">Enter to {editing ? 'save' : 'send'} · Shift+Enter for a new line</div>
    </div>
  );
}
