import { Avatar } from './Avatar.jsx';
import { cosmeticsFor } from '../state/cosmetics.js';
import { hoverEnter, hoverLeave, hideHoverProfile } from '../state/profileCard.js';
import { drawnCosmetics } from '../lib/cosmetics.js';
import { Icon } from './Icon.jsx';
import { MessageHtml } from './MessageHtml.jsx';
import { ReplyContext } from './ReplyContext.jsx';
import { MediaTile } from './MediaTile.jsx';
import { isMxcUri } from '../lib/mxc.js';
import * as s from '../state/store.js';
import { callCommand } from '../host/index.js';
import { runAction } from '../state/status.js';
import { openContextMenu, openDialog } from '../state/dialogs.js';
import { refreshTimeline } from '../state/timeline.js';
import { openRoom } from '../state/navigation.js';
import { messageAction, isOwnEditable, handleLink } from '../state/messages.js';
import { bylineTime, hoverTime } from '../lib/format.js';
import { galleryLayout } from '../lib/gallery.js';
import { noticeParts } from '../lib/notices.js';

// Whether an item belongs to an encrypted room: there link cards load only when the user asks.
function inEncryptedRoom(item) {
  if (item.isEncrypted) return true;
  const room = s.rooms.value.find((r) => r.id === item.roomId) ?? (s.openRoom.value?.id === item.roomId ? s.openRoom.value : null);
  return Boolean(room?.isEncrypted);
}

function MediaGrid({ group }) {
  const gallery = group.length > 1 && group.every((i) => i.content?.mediaKind === 'Image');
  const layout = galleryLayout(group.length);
  const shown = gallery ? group.slice(0, layout.visible) : group;
  const style = gallery ? { '--gallery-columns': String(layout.columns), '--gallery-row': `${layout.rowHeight}px` } : undefined;
  return (
    <>
      <div class={gallery ? 'media-grid gallery' : 'media-grid'} style={style}>
        {shown.map((item, index) => {
          const last = gallery && index === shown.length - 1 && layout.more > 0;
          return (
            <div
              key={item.eventId}
              class={gallery && layout.lead && index === 0 ? 'media-tile gallery-lead' : 'media-tile'}
              onContextMenu={(event) => {
                event.preventDefault();
                event.stopPropagation();
                openContextMenu(item, event.clientX, event.clientY);
              }}
            >
              <MediaTile
                content={item.content}
                label={last ? `Open gallery, ${group.length} images` : ''}
                onclick={item.content?.mediaKind === 'Image' && !item.content.isSticker ? () => openDialog('gallery', { items: group, index: group.indexOf(item) }) : undefined}
              />
              {last && <span class="gallery-more">+{layout.more} more</span>}
            </div>
          );
        })}
      </div>
      {group
        .filter((i) => i.content?.safeHtml)
        .map((i) => (
          <MessageHtml key={`caption-${i.eventId}`} html={i.content.safeHtml} text={i.content.caption ?? ''} onlink={handleLink} askFirst={inEncryptedRoom(i)} />
        ))}
    </>
  );
}

function Content({ item, group }) {
  const content = item.content ?? {};
  switch (content.kind) {
    case 'media':
      return <MediaGrid group={group} />;
    case 'encrypted':
      // Without a missing key (a damaged store), its own reason says what happened instead.
      return (
        <div class="notice encrypted-notice">
          {content.recoveryKeyRequired === false && content.reason
            ? `🔒 ${content.body ?? ''} · ${content.reason}`
            : `🔒 ${content.body ?? ''} · Restore keys in Security settings.`}
        </div>
      );
    case 'poll':
      return (
        <button type="button" class="poll-card" onClick={() => openDialog('poll', item)}>
          <bdi>{content.body ?? ''}</bdi> · View poll
        </button>
      );
    case 'member':
    case 'roomState':
      return (
        <div class="formatted-message plain-text notice-line">
          {noticeParts(content).map((part) => (part.outside ? <bdi>{part.text}</bdi> : part.text))}
        </div>
      );
    default:
      return (
        <>
          <MessageHtml html={content.safeHtml ?? ''} text={content.body ?? ''} onlink={handleLink} askFirst={inEncryptedRoom(item)} />
          {item.isEdited && <span class="edited muted">(edited)</span>}
        </>
      );
  }
}

function Reactions({ item }) {
  if (!item.reactions?.length) return null;
  return (
    <div class="reactions">
      {item.reactions.map((r) => (
        <button
          type="button"
          key={r.emoji}
          class={r.isMine ? 'reaction own' : 'reaction'}
          title={(r.senderDisplayNames ?? []).join(', ')}
          onClick={() =>
            runAction(async () => {
              await callCommand(r.isMine ? 'removeReaction' : 'sendReaction', { roomId: item.roomId, eventId: item.eventId, emoji: r.emoji });
              await refreshTimeline();
            })
          }
        >
          {isMxcUri(r.emoji) ? <Avatar name="Custom reaction" uri={r.emoji} size={20} square /> : r.emoji} {r.count}
        </button>
      ))}
    </div>
  );
}

function ReadReceipts({ group }) {
  const ids = new Set(group.map((i) => i.eventId));
  const roomId = group[0].roomId;
  const readers = [...s.receipts.value.values()].filter((r) => r.roomId === roomId && ids.has(r.eventId)).slice(0, 8);
  if (!readers.length) return null;
  return (
    <div class="read-receipts">
      {readers.map((r) => {
        const profile = s.readerProfiles.value.get(r.userId);
        const name = profile?.displayName || r.userId;
        return (
          <button
            type="button"
            key={r.userId}
            class="reader-avatar"
            title={`${name} read up to here`}
            aria-label={`${name} read up to here`}
            onClick={(event) => {
              event.stopPropagation();
              hideHoverProfile();
              openDialog('profile', profile ? { userId: r.userId, name: profile.displayName || '', avatarPath: profile.avatarPath ?? null } : { userId: r.userId });
            }}
          >
            <Avatar name={name} identity={r.userId} path={profile?.avatarPath} size={18} />
          </button>
        );
      })}
    </div>
  );
}

export function MessageGroup({ group, continuation, byId }) {
  const first = group[0];
  const name = first.senderDisplayName || first.senderId;
  const time = new Date(first.timestampUnixMs);
  const look = drawnCosmetics(cosmeticsFor(first.senderId, s.snapshot.value.account?.userId));
  const sender = { userId: first.senderId, name: first.senderDisplayName || '', avatarPath: first.senderAvatarPath ?? null };
  const profileHandlers = {
    onMouseEnter: (event) => hoverEnter(sender, event.currentTarget),
    onMouseLeave: hoverLeave,
    onClick: (event) => {
      event.stopPropagation();
      hideHoverProfile();
      openDialog('profile', sender);
    },
  };
  const menuAt = (event) => {
    event.preventDefault();
    openContextMenu(first, event.clientX, event.clientY);
  };
  return (
    <article class={continuation ? 'message continuation' : 'message'} id={`event-${first.eventId}`} tabIndex={-1} onContextMenu={menuAt}>
      <div class="message-avatar">
        {continuation ? (
          <span class="hover-time">{hoverTime(first.timestampUnixMs)}</span>
        ) : (
          <button type="button" class="avatar-button" aria-label={`View ${name} profile`} {...profileHandlers}>
            <Avatar
              name={name}
              identity={first.senderId}
              path={first.senderAvatarPath}
              frame={look.frame}
              frameStart={look.bannerStart}
              frameEnd={look.bannerEnd}
            />
          </button>
        )}
      </div>
      <div class="message-body">
        {first.replyToEventId && (
          <ReplyContext
            key={`${s.snapshot.value.epoch}|${first.roomId}|${first.replyToEventId}`}
            roomId={first.roomId}
            eventId={first.replyToEventId}
            original={byId.get(first.replyToEventId)}
            onjump={() => {
              const room = s.openRoom.value;
              if (room) openRoom(room, first.replyToEventId);
            }}
          />
        )}
        {!continuation && (
          <div class="message-byline">
            <button
              type="button"
              class="sender-name"
              style={look.nameColour ? { color: look.nameColour } : undefined}
              {...profileHandlers}
            >
              {name}
            </button>
            <time dateTime={Number.isFinite(first.timestampUnixMs) ? time.toISOString() : ''}>{bylineTime(first.timestampUnixMs)}</time>
          </div>
        )}
        <Content item={first} group={group} />
        <Reactions item={first} />
        <ReadReceipts group={group} />
      </div>
      <div class="message-toolbar">
        <button type="button" class="icon" aria-label="React" title="React" onClick={() => messageAction('react', first)}>
          <Icon name="emoji" size={18} />
        </button>
        <button type="button" class="icon" aria-label="Reply" title="Reply" onClick={() => messageAction('reply', first)}>
          <Icon name="reply" size={18} />
        </button>
        {isOwnEditable(first) && (
          <button type="button" class="icon" aria-label="Edit message" title="Edit message" onClick={() => messageAction('edit', first)}>
            <Icon name="edit" size={18} />
          </button>
        )}
        <button
          type="button"
          class="icon"
          aria-label="More message actions"
          title="More message actions"
          onClick={(event) => {
            event.stopPropagation();
            openContextMenu(first, event.clientX, event.clientY);
          }}
        >
          <Icon name="more" size={18} />
        </button>
      </div>
    </article>
  );
}
