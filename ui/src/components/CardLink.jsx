import { hiddenTarget, isHttpsAddress } from '../lib/links.js';

// A link of a preview card that never navigates the page: a click, middle click or modified click goes
// to `onlink` (the application's link handler) instead.
export function CardLink({ url, onlink, children, ...rest }) {
  const take = (event) => {
    event.preventDefault();
    event.stopPropagation();
    if (event.type === 'click' && onlink) onlink(url);
  };
  return (
    <a
      href={isHttpsAddress(url) ? url : undefined}
      title={hiddenTarget(url, '') ?? undefined}
      rel="noopener noreferrer"
      onClick={take}
      onAuxClick={take}
      {...rest}
    >
      {children}
    </a>
  );
}
