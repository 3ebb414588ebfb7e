// Where a floating hint goes beside its trigger: centred on it horizontally, below
// or above it by the preference and the room there, and kept inside the window.
export type HintPlacement = 'auto' | 'top' | 'bottom';

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface HintPosition {
  top: number;
  left: number;
  placement: 'top' | 'bottom';
}

export const HINT_MARGIN = 8;
export const HINT_GAP = 6;

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), Math.max(low, high));
}

export function placeHint(
  trigger: Rect,
  hint: Size,
  viewport: Size,
  placement: HintPlacement = 'auto',
  margin = HINT_MARGIN,
  gap = HINT_GAP,
): HintPosition {
  const left = clamp(trigger.left + (trigger.width - hint.width) / 2, margin, viewport.width - hint.width - margin);
  const bottom = trigger.top + trigger.height;
  const roomBelow = viewport.height - bottom;
  const roomAbove = trigger.top;
  const fitsBelow = roomBelow >= hint.height + gap + margin;
  const fitsAbove = roomAbove >= hint.height + gap + margin;
  let above: boolean;
  if (placement === 'top') above = fitsAbove || roomAbove > roomBelow;
  else if (placement === 'bottom') above = !(fitsBelow || roomBelow >= roomAbove);
  else if (fitsBelow) above = false;
  else if (fitsAbove) above = true;
  else above = roomBelow < roomAbove;
  const top = above ? trigger.top - hint.height - gap : bottom + gap;
  return {
    top: clamp(top, margin, viewport.height - hint.height - margin),
    left,
    placement: above ? 'top' : 'bottom',
  };
}
