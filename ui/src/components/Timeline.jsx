import { useEffect, useRef } from 'preact/hooks';
import * as s from '../state/store.js';
import { timelineDom, loadOlder, loadMembers, restoreScrollAnchor } from '../state/timeline.js';
import { groupTimelineItems, layoutGroups, holdsRoomStart } from '../lib/timeline.js';
import { dayText } from '../lib/format.js';
import { MessageGroup } from './MessageGroup.jsx';
import { hideHoverProfile } from '../state/profileCard.js';
import { openDialog } from '../state/dialogs.js';

// Keeps the reading position while content loads and resizes.
function timelineScrollKeeper(box, rules) {
  let recorded = null;
  const record = () => {
    const top = box.getBoundingClientRect().top;
    const bottom = box.getBoundingClientRect().bottom;
    recorded = null;
    for (const element of box.querySelectorAll('.message[id]')) {
      const rect = element.getBoundingClientRect();
      if (rect.bottom > top && rect.top < bottom) {
        recorded = { element, top: rect.top, scroll: box.scrollTop };
        break;
      }
    }
  };
  const resized = () => {
    const anchor = rules.anchor();
    if (anchor) {
      if (restoreScrollAnchor(box, anchor)) rules.clearAnchor();
      record();
    } else if (rules.follow()) {
      box.scrollTop = 0;
    } else if (recorded && recorded.element.isConnected && box.contains(recorded.element) && Math.abs(box.scrollTop - recorded.scroll) <= 1) {
      box.scrollTop += recorded.element.getBoundingClientRect().top - recorded.top;
      record();
    }
  };
  let lastScroll = box.scrollTop;
  const scrolled = () => {
    if (Math.abs(box.scrollTop - lastScroll) > 0.5) record();
    lastScroll = box.scrollTop;
  };
  const takeOver = () => rules.clearAnchor();
  const observer = new ResizeObserver(resized);
  observer.observe(box);
  if (box.firstElementChild) observer.observe(box.firstElementChild);
  box.addEventListener('scroll', scrolled, { passive: true });
  for (const type of ['wheel', 'pointerdown', 'keydown']) box.addEventListener(type, takeOver, { passive: true });
  record();
  return () => {
    observer.disconnect();
    box.removeEventListener('scroll', scrolled);
    for (const type of ['wheel', 'pointerdown', 'keydown']) box.removeEventListener(type, takeOver);
  };
}

export function Timeline() {
  const box = useRef(null);
  useEffect(() => {
    const element = box.current;
    timelineDom.box = element;
    if (timelineDom.restorePending) {
      timelineDom.restorePending = false;
      timelineDom.pending = timelineDom.anchor;
      requestAnimationFrame(() => {
        if (timelineDom.savedScroll != null) element.scrollTop = timelineDom.savedScroll;
        if (timelineDom.pending && restoreScrollAnchor(element, timelineDom.pending)) timelineDom.pending = null;
      });
    }
    const stop = timelineScrollKeeper(element, {
      follow: () => s.atBottom.value && !s.viewingOlder.value,
      anchor: () => timelineDom.pending,
      clearAnchor: () => (timelineDom.pending = null),
    });
    return () => {
      stop();
      if (timelineDom.box === element) timelineDom.box = null;
    };
  }, []);
  const onScroll = () => {
    hideHoverProfile();
    s.atBottom.value = box.current.scrollTop >= -50;
  };
  const list = s.items.value;
  const byId = new Map(list.map((i) => [i.eventId, i]));
  const laid = layoutGroups(groupTimelineItems(list), s.unreadMarker.value);
  return (
    <div class="timeline" role="log" aria-label="Messages" ref={box} onScroll={onScroll}>
      <div class="timeline-content">
        {s.loading.value && (
          <p class="muted timeline-loading" role="status">
            Loading conversation…
          </p>
        )}
        <button type="button" class="load-older" disabled={s.busy.value || s.loading.value || !s.nextCursor.value || holdsRoomStart(list)} onClick={loadOlder}>
          Load older messages
        </button>
        {laid.map(({ group, continuation, dateDivider, unreadDivider }) => (
          <div class="message-slot" key={group[0].eventId}>
            {dateDivider && (
              <div class="date-divider" role="separator">
                <span>{dayText(group[0].timestampUnixMs)}</span>
              </div>
            )}
            {unreadDivider && (
              <div class="unread-divider" role="separator">
                <span>New messages</span>
              </div>
            )}
            <MessageGroup group={group} continuation={continuation} byId={byId} />
          </div>
        ))}
      </div>
    </div>
  );
}

export function MembersPanel() {
  const m = s.members.value;
  const needle = m.find.toLocaleLowerCase();
  const shown = m.list.filter((p) => `${p.displayName ?? ''} ${p.userId}`.toLocaleLowerCase().includes(needle)).slice(0, m.limit);
  return (
    <aside class="members" aria-label="Members">
      <h3>Members · {m.list.length}</h3>
      <input
        type="search"
        aria-label="Find a member"
        placeholder="Find a member"
        value={m.find}
        onInput={(e) => (s.members.value = { ...s.members.value, find: e.currentTarget.value })}
      />
      {m.loading && <p class="muted">Loading members…</p>}
      {m.error && (
        <p class="error" role="alert">
          {m.error}{' '}
          <button type="button" onClick={loadMembers}>
            Retry members
          </button>
        </p>
      )}
      <ul class="member-list">
        {shown.map((p) => (
          <li key={p.userId}>
            <button
              type="button"
              class="member"
              onClick={(event) => {
                event.stopPropagation();
                openDialog('profile', { userId: p.userId, name: p.displayName || '', avatarPath: null });
              }}
            >
              <span class="member-initial" aria-hidden="true">
                {[...(p.displayName || p.userId)][0]}
              </span>
              <span class="member-names">
                <span class="member-name">{p.displayName || p.userId}</span>
                <small class="muted">{p.userId}</small>
              </span>
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
