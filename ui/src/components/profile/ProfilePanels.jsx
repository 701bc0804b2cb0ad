// Where the profile card is shown: the hover panel over the timeline and the "Profile" dialog.
import * as s from '../../state/store.js';
import { closeDialog } from '../../state/dialogs.js';
import { followLink } from '../../state/messages.js';
import { runAction } from '../../state/status.js';
import { hoverProfile, hoverKeep, hoverLeave, hideHoverProfile } from '../../state/profileCard.js';
import { ProfileCard } from './ProfileCard.jsx';

// The card's message action: the user's permalink opens or creates the direct chat.
function messageUser(userId) {
  hideHoverProfile();
  closeDialog(true);
  runAction(() => followLink(`https://matrix.to/#/${userId}`));
}

export function HoverProfile() {
  const shown = hoverProfile.value;
  if (!shown) return null;
  return (
    <div
      class="hover-profile"
      role="dialog"
      aria-label="Profile card"
      style={{ left: `${shown.x}px`, top: `${shown.y}px` }}
      onMouseEnter={hoverKeep}
      onMouseLeave={hoverLeave}
      onClick={(event) => event.stopPropagation()}
    >
      <ProfileCard user={shown.user} own={s.snapshot.value.account?.userId ?? ''} onMessage={messageUser} />
    </div>
  );
}

export function ProfileDialog({ subject }) {
  return <ProfileCard user={subject} own={s.snapshot.value.account?.userId ?? ''} onMessage={messageUser} />;
}
