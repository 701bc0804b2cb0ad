// The page's state: one set of signals for the whole application root.
import { signal, computed } from '@preact/signals';
import { filterBySpace, sortRooms, roomSections } from '../lib/rooms.js';
import { newTransactionId } from '../lib/text.js';

export const DEFAULT_HOMESERVER = 'https://matrix.org';
export const emptyDraft = () => ({ text: '', attachments: [], replyId: null, revision: 0 });

// Made once per page: marks this page's receiptProfiles requests.
export const pageRequestId = newTransactionId();

export const snapshot = signal({ account: null, epoch: 0 });
export const status = signal('Opening Tovan Chat…');
export const busy = signal(false);
export const sending = signal(false);

export const rooms = signal([]);
export const openRoom = signal(null);
export const view = signal('chat');
export const signInForm = signal({ homeserver: DEFAULT_HOMESERVER, userId: '', password: '' });
export const sidebarExpanded = signal(true);
export const narrow = signal(false);
export const overlayOpen = signal(false);
export const toolsOpen = signal(false);
export const ownProfile = signal({});
export const connectionText = signal('Connecting');
export const settingsDirty = signal(false);
export const settingsBusy = signal(false);
// The section the settings page opens on when one was asked for; empty gives the view's own.
export const settingsSection = signal('');

// Sidebar.
export const invitations = signal([]);
export const spaces = signal([]);
export const spaceFilter = signal(null);
export const favourites = signal([]);
export const collapsedSections = signal([]);
export const findText = signal('');
export const unreadOnly = signal(false);
export const sortOrder = signal('recent');
export const optionsShown = signal(false);

export const shownSections = computed(() =>
  roomSections(
    sortRooms(filterBySpace(rooms.value, spaces.value, spaceFilter.value), sortOrder.value),
    favourites.value,
    findText.value,
    unreadOnly.value,
  ),
);

// Timeline.
export const items = signal([]);
export const nextCursor = signal(null);
export const loading = signal(false);
export const viewingOlder = signal(false);
export const atBottom = signal(true);
export const unreadMarker = signal(null);
export const counters = { open: 0, request: 0 };
export const members = signal({ open: false, loading: false, error: '', list: [], find: '', limit: 80 });
export const receipts = signal(new Map());
export const readerProfiles = signal(new Map());
export const typingNames = signal([]);

// Composer.
export const draft = signal(emptyDraft());
export const edit = signal(null); // {item, text, transactionId}

// Dialogs and menus.
export const dialog = signal({ key: '', subject: null, generation: 0 });
export const dialogBusy = signal(false);
export const dialogText = signal('');
export const contextMenu = signal(null); // {item, x, y}
export const switcher = signal({ find: '', selected: 0 });

// Quit.
export const quitting = signal(false);
export const quitStatus = signal('');

// Outbox page.
export const outboxList = signal([]);
// Raised after a saved item was written, so an open bookmarks list reloads.
export const discoveryRefresh = signal(0);
