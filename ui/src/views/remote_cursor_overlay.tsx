// The host's pointer drawn over the remote picture: the host's own cursor image or a
// built-in shape, moved by a 3-D translation only, so a new position costs no layout.
// The overlay is put into the viewport element through a portal, so the stage around
// the picture does not render again for every cursor record.
import { memo, useLayoutEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import type { CursorShape } from '../session/remote_control_messages';
import { cursorPlacement, nextBox, pictureBox, translate3d, type Box } from './remote_cursor';
import { readCursorImage, readCursorSync } from './session_fields';

export interface RemoteCursorOverlayProps {
  viewport: HTMLElement | null;
  video: HTMLVideoElement | null;
  cursorSync: unknown;
  cursorImages: unknown;
  visible: boolean;
  // Session and monitor: the box is measured again when it changes.
  viewKey: string;
  // The picture's zoom transform: the box follows it.
  layoutKey: string;
}

const OUTLINE = '#111318';
const FILL = '#ffffff';

// A shape drawn as strokes: a dark, wider stroke under a white one.
function Strokes({ d, transform }: { d: string; transform?: string }) {
  return (
    <g transform={transform} fill="none" strokeLinecap="round" strokeLinejoin="round">
      <path d={d} stroke={OUTLINE} strokeWidth={4} />
      <path d={d} stroke={FILL} strokeWidth={2} />
    </g>
  );
}

const DOUBLE_ARROW = 'M12 3v18M8.5 6.5 12 3l3.5 3.5M8.5 17.5 12 21l3.5-3.5';

function ShapeBody({ shape }: { shape: CursorShape }) {
  switch (shape) {
    case 'default':
      return <path d="M4 3v16.5l4.4-4.1 3 6.6 2.8-1.2-3-6.5H17.3Z" fill={FILL} stroke={OUTLINE} strokeWidth={1.4} strokeLinejoin="round" />;
    case 'pointer':
      return (
        <path
          d="M5.5 3.5a1.5 1.5 0 0 1 3 0V10h.6V8.6a1.5 1.5 0 0 1 3 0V10h.5V9.2a1.5 1.5 0 0 1 3 0v1.5h.4a1.5 1.5 0 0 1 3 0V16c0 3.3-2.2 6-5.6 6h-2.3c-1.9 0-3.1-.9-4.2-2.4L2.8 15c-.7-1.1.5-2.4 1.6-1.7l1.1.9Z"
          fill={FILL}
          stroke={OUTLINE}
          strokeWidth={1.4}
          strokeLinejoin="round"
        />
      );
    case 'text':
      return <Strokes d="M9 4h6M12 4v16M9 20h6" />;
    case 'crosshair':
      return <Strokes d="M12 3v18M3 12h18" />;
    case 'move':
      return <Strokes d="M12 3v18M3 12h18M9.5 5.5 12 3l2.5 2.5M9.5 18.5 12 21l2.5-2.5M5.5 9.5 3 12l2.5 2.5M18.5 9.5 21 12l-2.5 2.5" />;
    case 'ns-resize':
      return <Strokes d={DOUBLE_ARROW} />;
    case 'ew-resize':
      return <Strokes d={DOUBLE_ARROW} transform="rotate(90 12 12)" />;
    case 'nwse-resize':
      return <Strokes d={DOUBLE_ARROW} transform="rotate(-45 12 12)" />;
    case 'nesw-resize':
      return <Strokes d={DOUBLE_ARROW} transform="rotate(45 12 12)" />;
    case 'not-allowed':
      return (
        <g fill="none">
          <circle cx={12} cy={12} r={8} stroke={OUTLINE} strokeWidth={4.5} />
          <circle cx={12} cy={12} r={8} stroke={FILL} strokeWidth={2.5} />
          <path d="M6.5 6.5l11 11" stroke="#ef4444" strokeWidth={2.5} strokeLinecap="round" />
        </g>
      );
    case 'wait':
    case 'progress':
      return (
        <g>
          <circle cx={12} cy={12} r={9} fill={FILL} stroke={OUTLINE} strokeWidth={1.5} />
          <path d="M12 6.5V12l3.5 2" fill="none" stroke={OUTLINE} strokeWidth={1.8} strokeLinecap="round" />
        </g>
      );
  }
}

// Memoised on plain values: a new record of the same cursor redraws nothing.
const CursorPicture = memo(function CursorPicture({ shape, src, width, height }: { shape: CursorShape; src: string; width: number; height: number }) {
  if (src !== '') return <img src={src} width={width} height={height} alt="" draggable={false} />;
  return (
    <svg width={24} height={24} viewBox="0 0 24 24" data-shape={shape}>
      <ShapeBody shape={shape} />
    </svg>
  );
});

function measure(viewport: HTMLElement, video: HTMLVideoElement): Box | null {
  return pictureBox(video.getBoundingClientRect(), video.videoWidth, video.videoHeight, viewport.getBoundingClientRect());
}

export const RemoteCursorOverlay = memo(function RemoteCursorOverlay({ viewport, video, cursorSync, cursorImages, visible, viewKey, layoutKey }: RemoteCursorOverlayProps) {
  const [box, setBox] = useState<Box | null>(null);

  useLayoutEffect(() => {
    if (!visible || viewport === null || video === null) return undefined;
    const update = () => setBox((stored) => nextBox(stored, measure(viewport, video)));
    update();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(viewport);
    observer?.observe(video);
    video.addEventListener('resize', update);
    video.addEventListener('loadedmetadata', update);
    window.addEventListener('resize', update);
    return () => {
      observer?.disconnect();
      video.removeEventListener('resize', update);
      video.removeEventListener('loadedmetadata', update);
      window.removeEventListener('resize', update);
    };
  }, [visible, viewport, video, viewKey, layoutKey]);

  const sync = readCursorSync(cursorSync);
  if (!visible || viewport === null || sync === null || box === null) return null;
  const image = readCursorImage(cursorImages, sync.imageId);
  const placed = cursorPlacement(sync, box, image);
  return createPortal(
    <div className="remote-cursor-overlay" aria-hidden="true" data-view-key={viewKey} style={{ transform: translate3d(placed.x, placed.y) }}>
      <CursorPicture shape={placed.shape} src={image?.dataUrl ?? ''} width={image?.width ?? 0} height={image?.height ?? 0} />
    </div>,
    viewport,
  );
});
