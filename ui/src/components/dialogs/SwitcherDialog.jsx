import * as s from '../../state/store.js';
import { closeDialog } from '../../state/dialogs.js';
import { openRoom } from '../../state/navigation.js';
import { switcherResults } from '../../lib/rooms.js';
import { unreadBadgeText } from '../../lib/format.js';
import { Avatar } from '../Avatar.jsx';

export function SwitcherDialog() {
  const results = switcherResults(s.rooms.value, s.switcher.value.find);
  const selected = s.switcher.value.selected;
  const choose = (room) => {
    closeDialog();
    openRoom(room);
  };
  const onKeyDown = (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      const next = Math.max(0, Math.min(results.length - 1, selected + step));
      s.switcher.value = { ...s.switcher.value, selected: next };
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (results[selected]) choose(results[selected]);
    }
  };
  return (
    <>
      <input
        type="search"
        aria-label="Quick switcher"
        placeholder="Where would you like to go?"
        value={s.switcher.value.find}
        onInput={(e) => (s.switcher.value = { find: e.currentTarget.value, selected: 0 })}
        onKeyDown={onKeyDown}
      />
      <div class="switcher-results">
        {results.length === 0 && <p class="muted">No matching conversations.</p>}
        {results.map((room, index) => (
          <button type="button" key={room.id} class={index === selected ? 'list-button selected' : 'list-button'} onClick={() => choose(room)}>
            <Avatar name={room.name} identity={room.id} path={room.avatarPath} uri={room.avatarPath ? null : room.avatarMxcUri} size={24} />
            <span>{room.name}</span>
            {(room.unreadCount ?? 0) !== 0 && <span class="unread-badge">{unreadBadgeText(room.unreadCount)}</span>}
          </button>
        ))}
      </div>
    </>
  );
}
