// Where the profile card is shown: the hover panel over the timeline and the "Profile" dialog.
import * as s from '../../state/store.js';
import { closeDialog } from '../../state/dialogs.js';
import { followLink } from '../../state/messages.js';
import { runAction } from '../../state/status.js';
import { hoverProfile, hoverKeep, hoverLeave, hideHoverProfile } from '../../state/profileCard.js';
import { ProfileCard } from './ProfileCard.jsx';
import { placeBeside } from '../../lib/placement.js';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

// The card's message action: the user's permalink opens or creates the direct chat.
function messageUser(userId) {
  hideHoverProfile();
  closeDialog(true);
  runAction(() => followLink(`https://matrix.to/#/${userId}`));
}

export function HoverProfile() {
  const shown = hoverProfile.value;
  const card = useRef(null);
  const [place, setPlace] = useState(null);
  // The card is measured where it is drawn, then placed beside its anchor; until then it stays unseen.
  useLayoutEffect(() => {
    setPlace(null);
    if (!shown || !card.current) return undefined;
    const measure = () => {
      if (!card.current) return;
      const { width, height } = card.current.getBoundingClientRect();
      setPlace(placeBeside(shown.anchor, { width, height }, { width: window.innerWidth, height: window.innerHeight }));
    };
    measure();
    // The card grows when its cosmetics and profile arrive.
    const observer = new ResizeObserver(measure);
    observer.observe(card.current);
    return () => observer.disconnect();
  }, [shown]);
  if (!shown) return null;
  return (
    <div
      ref={card}
      class="hover-profile"
      role="dialog"
      aria-label="Profile card"
      style={place ? { left: `${place.x}px`, top: `${place.y}px` } : { left: '0px', top: '0px', visibility: 'hidden' }}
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
