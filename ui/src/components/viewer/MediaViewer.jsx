import { useEffect, useRef } from 'preact/hooks';
import { zoomReadout, menuPosition, MAX_SCALE, MIN_SCALE } from '../../lib/viewer.js';
import { bylineTime } from '../../lib/format.js';
import { Avatar } from '../Avatar.jsx';
import { Icon } from '../Icon.jsx';
import { useMediaLoad, useMediaActions } from './useMediaLoad.js';
import { usePanZoom } from './usePanZoom.js';
import { useViewerMenu } from './useViewerMenu.js';
import { ViewerMenu } from './ViewerMenu.jsx';

function editable(element) {
  return element && (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.isContentEditable);
}

// One item of a group of media items at a time, with zoom, pan, copy and save.
export function MediaViewer({ items, index, onindex, onclose }) {
  const item = items[index] ?? items[0];
  const content = item?.content ?? {};
  const kind = content.mediaKind;
  const staged = Boolean(content.draftAttachmentId);
  const stage = useRef(null);
  const loaded = useMediaLoad(content, index);
  const { load } = loaded;
  const zoom = usePanZoom(stage, kind === 'Image', loaded.shownKey);
  const { view, fit, natural, loadedImage } = zoom;
  const { flags, save, copy } = useMediaActions(content, loaded, loadedImage);
  const menu = useViewerMenu(loaded.shownKey);

  useEffect(() => {
    const onKey = (event) => {
      if (event.defaultPrevented || menu.menu || !loadedImage || editable(document.activeElement)) return;
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'c') {
        if (String(window.getSelection?.() ?? '') !== '') return;
        event.preventDefault();
        copy();
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const actions = {
        '+': () => zoom.zoomTo(view.scale * 1.25),
        '=': () => zoom.zoomTo(view.scale * 1.25),
        '-': () => zoom.zoomTo(view.scale / 1.25),
        0: zoom.fitNow,
        1: () => zoom.zoomTo(1),
      };
      const run = actions[event.key];
      if (run) {
        event.preventDefault();
        run();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const onPointerDown = (event) => {
    if (event.target.closest('button, [role="menu"]')) return;
    if (menu.menu) {
      menu.dismiss();
      zoom.swallowNextClick();
      return;
    }
    zoom.startGesture(event);
  };
  const insidePicture = (event) => {
    const picture = stage.current.querySelector('.viewer-picture');
    if (!picture) return false;
    const r = picture.getBoundingClientRect();
    return event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom;
  };
  const onClick = (event) => {
    if (event.target.closest('button, [role="menu"]')) return;
    if (zoom.clickEndsGesture()) return;
    if (event.detail > 1 || insidePicture(event)) return;
    onclose();
  };
  const onContextMenu = (event) => {
    if (!loadedImage) return;
    event.preventDefault();
    const rect = stage.current.getBoundingClientRect();
    const at = event.detail === 0 && event.button !== 2 ? { x: rect.width / 2, y: rect.height / 2 } : { x: event.clientX - rect.left, y: event.clientY - rect.top };
    menu.open(menuPosition(at.x, at.y, zoom.size));
  };

  const name = staged ? 'Attachment preview' : item?.senderDisplayName || item?.senderId || 'Attachment';
  const line = staged ? (
    <>
      Not sent · <bdi>{content.fileName ?? ''}</bdi>
    </>
  ) : (
    bylineTime(item?.timestampUnixMs)
  );
  const readout = kind === 'Image' ? zoomReadout(view.scale, fit) : '';
  const entries = [
    kind === 'Image' && { label: 'Copy image', run: copy, disabled: !loadedImage || flags.copying },
    !staged && { label: 'Download image', run: save, disabled: !load.path || flags.saving },
    kind === 'Image' && { separator: true },
    kind === 'Image' && { label: 'Zoom in', run: () => zoom.zoomTo(view.scale * 1.25), disabled: !loadedImage || view.scale >= MAX_SCALE },
    kind === 'Image' && { label: 'Zoom out', run: () => zoom.zoomTo(view.scale / 1.25), disabled: !loadedImage || view.scale <= MIN_SCALE },
    kind === 'Image' && { label: 'Fit to window', run: zoom.fitNow, disabled: !loadedImage },
    kind === 'Image' && { label: 'Actual size (100%)', run: () => zoom.zoomTo(1), disabled: !loadedImage },
  ].filter(Boolean);

  let shown = null;
  if (load.loading) shown = <p class="viewer-feedback">Loading image…</p>;
  else if (load.error) {
    shown = (
      <p class="viewer-feedback error" role="alert">
        {load.error}{' '}
        <button type="button" onClick={loaded.retry}>
          Retry image
        </button>
      </p>
    );
  } else if (kind === 'Image') {
    shown = load.failedDecode ? (
      <p class="viewer-feedback">This image could not be displayed. You can still download it.</p>
    ) : (
      <img
        class="viewer-picture"
        src={load.url}
        alt={content.caption || 'Gallery image'}
        draggable={false}
        onLoad={(e) => zoom.pictureLoaded({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
        onError={loaded.failedDecode}
        style={{
          width: `${natural.width}px`,
          height: `${natural.height}px`,
          visibility: natural.width ? 'visible' : 'hidden',
          transform: `translate(-50%, -50%) translate(${view.pan.x}px, ${view.pan.y}px) scale(${view.scale})`,
        }}
      />
    );
  } else if (kind === 'Video') shown = <video class="viewer-media" src={load.url} controls />;
  else if (kind === 'Audio') shown = <audio class="viewer-media" src={load.url} controls />;

  return (
    <div class="media-viewer">
      <div class="viewer-attribution" title={content.fileName || content.body}>
        <Avatar name={name} identity={item?.senderId} path={staged ? null : item?.senderAvatarPath} size={34} />
        <div>
          <div class="viewer-name">{name}</div>
          <div class="viewer-line">{line}</div>
        </div>
      </div>
      <div class="viewer-toolbar" role="toolbar" aria-label="Image controls">
        {kind === 'Image' && (
          <button type="button" aria-label="Zoom in" title="Zoom in (+ or scroll)" disabled={!loadedImage || view.scale >= MAX_SCALE} onClick={() => zoom.zoomTo(view.scale * 1.25)}>
            <Icon name="zoomIn" size={18} />
          </button>
        )}
        {!staged && (
          <button type="button" aria-label="Download image" title={flags.saving ? 'Downloading…' : 'Download image'} disabled={!load.path || flags.saving} onClick={save}>
            <Icon name="download" size={18} />
          </button>
        )}
        <button
          type="button"
          aria-label="More image actions"
          aria-expanded={menu.menu === 'overflow'}
          onClick={() => (menu.menu === 'overflow' ? menu.close() : menu.open('overflow'))}
        >
          <Icon name="more" size={18} />
        </button>
        <button type="button" class="viewer-close" aria-label="Close" title="Close (Esc)" onClick={onclose}>
          <Icon name="close" size={18} />
        </button>
      </div>
      <div
        class={zoom.dragging ? 'viewer-stage dragging' : 'viewer-stage'}
        ref={stage}
        onPointerDown={onPointerDown}
        {...zoom.stageHandlers}
        onClick={onClick}
        onContextMenu={onContextMenu}
      >
        {shown}
        {menu.menu && <ViewerMenu menu={menu} entries={entries} />}
      </div>
      {items.length > 1 && (
        <>
          <button type="button" class="viewer-previous" aria-label="Previous image" title="Previous image (←)" disabled={index <= 0} onClick={() => onindex(index - 1)}>
            <Icon name="chevronLeft" />
          </button>
          <button type="button" class="viewer-next" aria-label="Next image" title="Next image (→)" disabled={index >= items.length - 1} onClick={() => onindex(index + 1)}>
            <Icon name="chevronRight" />
          </button>
          <span class="viewer-counter">{`${index + 1} / ${items.length}`}</span>
        </>
      )}
      {readout && <span class="viewer-zoom">{readout}</span>}
      {(flags.actionError || flags.copied || flags.saved) && (
        <p class={flags.actionError ? 'viewer-alert error' : 'viewer-alert'} role="alert">
          {flags.actionError || flags.saved || 'Image copied'}
        </p>
      )}
    </div>
  );
}
