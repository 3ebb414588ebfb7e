// The pointer overlay page's logic: the visuals the native side sends (read from
import { isRecord } from '../core/schema';
// unknown input), what the page keeps of them, and the drawing operations that put
// each visual's pointer, ping and drawing on the overlay's transparent canvas.

export interface DrawingPoint {
  x: number;
  y: number;
}

export type DrawingTool = 'text' | 'brush' | 'ellipse' | 'rectangle';

export interface StreamDrawing {
  tool: DrawingTool;
  color: string;
  size: number;
  points: DrawingPoint[];
  text: string | null;
}

export interface PointerVisual {
  id: string;
  name: string;
  color: string;
  x: number;
  y: number;
  expires: number;
  ping: boolean;
  drawing: StreamDrawing | null;
}

// An event of the native side: a cleared overlay, or an update.
export type OverlayEvent = { kind: 'clear' } | { kind: 'update'; visuals: PointerVisual[]; drawingsIncluded: boolean };


function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

const TOOLS: readonly DrawingTool[] = ['text', 'brush', 'ellipse', 'rectangle'];

function readPoint(value: unknown): DrawingPoint | null {
  if (!isRecord(value) || !isNumber(value.x) || !isNumber(value.y)) return null;
  return { x: value.x, y: value.y };
}

function readDrawing(value: unknown): StreamDrawing | null | undefined {
  if (value === null || value === undefined) return null;
  if (!isRecord(value)) return undefined;
  const { tool, color, size, points, text } = value;
  if (typeof tool !== 'string' || !TOOLS.includes(tool as DrawingTool)) return undefined;
  if (typeof color !== 'string' || !isNumber(size) || !Array.isArray(points)) return undefined;
  if (text !== null && text !== undefined && typeof text !== 'string') return undefined;
  const read: DrawingPoint[] = [];
  for (const p of points) {
    const point = readPoint(p);
    if (point === null) return undefined;
    read.push(point);
  }
  return { tool: tool as DrawingTool, color, size, points: read, text: typeof text === 'string' ? text : null };
}

function readVisual(value: unknown): PointerVisual | null {
  if (!isRecord(value)) return null;
  const { id, name, color, x, y, expires, ping } = value;
  if (typeof id !== 'string' || typeof name !== 'string' || typeof color !== 'string') return null;
  if (!isNumber(x) || !isNumber(y) || !isNumber(expires) || typeof ping !== 'boolean') return null;
  const drawing = readDrawing(value.drawing);
  if (drawing === undefined) return null;
  return { id, name, color, x, y, expires, ping, drawing };
}

// The list the native side answers (get_stream_pointer_visuals); null when unreadable.
export function readVisualList(value: unknown): PointerVisual[] | null {
  if (!Array.isArray(value)) return null;
  const out: PointerVisual[] = [];
  for (const item of value) {
    const visual = readVisual(item);
    if (visual === null) return null;
    out.push(visual);
  }
  return out;
}

// The payload of "stream-pointer-visuals"; null when unreadable.
export function readOverlayEvent(payload: unknown): OverlayEvent | null {
  if (Array.isArray(payload)) return payload.length === 0 ? { kind: 'clear' } : null;
  if (!isRecord(payload) || typeof payload.drawingsIncluded !== 'boolean') return null;
  const visuals = readVisualList(payload.visuals);
  if (visuals === null) return null;
  return { kind: 'update', visuals, drawingsIncluded: payload.drawingsIncluded };
}

// What the page shows: the pointers of the last update, and the drawings, which an
// update without drawings leaves as they are.
export interface OverlayState {
  pointers: PointerVisual[];
  drawings: { id: string; drawing: StreamDrawing }[];
}

export const EMPTY_OVERLAY: OverlayState = { pointers: [], drawings: [] };

function drawingsOf(visuals: PointerVisual[]): OverlayState['drawings'] {
  const out: OverlayState['drawings'] = [];
  for (const v of visuals) if (v.drawing !== null) out.push({ id: v.id, drawing: v.drawing });
  return out;
}

export function applyOverlayEvent(state: OverlayState, event: OverlayEvent): OverlayState {
  if (event.kind === 'clear') return EMPTY_OVERLAY;
  if (!event.drawingsIncluded) return { pointers: event.visuals, drawings: state.drawings };
  return { pointers: event.visuals, drawings: drawingsOf(event.visuals) };
}

// The stored list read when the page loads: drawings included.
export function overlayFromList(visuals: PointerVisual[]): OverlayState {
  return { pointers: visuals, drawings: drawingsOf(visuals) };
}

// ---- Drawing ----

export type DrawOp =
  | { op: 'pointer'; x: number; y: number; color: string; label: string }
  | { op: 'ping'; x: number; y: number; radius: number; color: string }
  | { op: 'stroke'; points: DrawingPoint[]; color: string; width: number }
  | { op: 'ellipse'; cx: number; cy: number; rx: number; ry: number; color: string; width: number }
  | { op: 'rectangle'; x: number; y: number; width: number; height: number; color: string; lineWidth: number }
  | { op: 'text'; x: number; y: number; text: string; color: string; fontSize: number };

export const POINTER_RADIUS = 7;
export const PING_RADIUS = 28;

function lineWidthOf(size: number): number {
  return Math.max(1, size) * 2;
}

function drawingOps(drawing: StreamDrawing, width: number, height: number): DrawOp[] {
  const points = drawing.points.map((p) => ({ x: p.x * width, y: p.y * height }));
  const first = points[0];
  if (first === undefined) return [];
  const last = points[points.length - 1] ?? first;
  const lineWidth = lineWidthOf(drawing.size);
  switch (drawing.tool) {
    case 'brush':
      return [{ op: 'stroke', points, color: drawing.color, width: lineWidth }];
    case 'ellipse':
      return [
        {
          op: 'ellipse',
          cx: (first.x + last.x) / 2,
          cy: (first.y + last.y) / 2,
          rx: Math.abs(last.x - first.x) / 2,
          ry: Math.abs(last.y - first.y) / 2,
          color: drawing.color,
          width: lineWidth,
        },
      ];
    case 'rectangle':
      return [
        {
          op: 'rectangle',
          x: Math.min(first.x, last.x),
          y: Math.min(first.y, last.y),
          width: Math.abs(last.x - first.x),
          height: Math.abs(last.y - first.y),
          color: drawing.color,
          lineWidth,
        },
      ];
    case 'text':
      if (drawing.text === null || drawing.text.trim() === '') return [];
      return [{ op: 'text', x: first.x, y: first.y, text: drawing.text, color: drawing.color, fontSize: 12 + drawing.size * 2 }];
  }
}

// Drawings first, then pings, then the pointers on top, in list order; positions are
// fractions of the overlay, scaled to its canvas.
export function overlayDrawOps(state: OverlayState, width: number, height: number): DrawOp[] {
  const ops: DrawOp[] = [];
  for (const { drawing } of state.drawings) ops.push(...drawingOps(drawing, width, height));
  for (const v of state.pointers) {
    if (v.ping) ops.push({ op: 'ping', x: v.x * width, y: v.y * height, radius: PING_RADIUS, color: v.color });
  }
  for (const v of state.pointers) ops.push({ op: 'pointer', x: v.x * width, y: v.y * height, color: v.color, label: v.name });
  return ops;
}

// The operations on a 2D context.
export function paintOverlay(context: CanvasRenderingContext2D, ops: DrawOp[], width: number, height: number): void {
  context.clearRect(0, 0, width, height);
  for (const op of ops) {
    context.save();
    switch (op.op) {
      case 'pointer':
        context.fillStyle = op.color;
        context.beginPath();
        context.arc(op.x, op.y, POINTER_RADIUS, 0, Math.PI * 2);
        context.fill();
        context.font = '12px sans-serif';
        context.fillText(op.label, op.x + POINTER_RADIUS + 4, op.y + 4);
        break;
      case 'ping':
        context.strokeStyle = op.color;
        context.lineWidth = 3;
        context.beginPath();
        context.arc(op.x, op.y, op.radius, 0, Math.PI * 2);
        context.stroke();
        break;
      case 'stroke':
        context.strokeStyle = op.color;
        context.lineWidth = op.width;
        context.lineCap = 'round';
        context.lineJoin = 'round';
        context.beginPath();
        op.points.forEach((p, i) => (i === 0 ? context.moveTo(p.x, p.y) : context.lineTo(p.x, p.y)));
        context.stroke();
        break;
      case 'ellipse':
        context.strokeStyle = op.color;
        context.lineWidth = op.width;
        context.beginPath();
        context.ellipse(op.cx, op.cy, op.rx, op.ry, 0, 0, Math.PI * 2);
        context.stroke();
        break;
      case 'rectangle':
        context.strokeStyle = op.color;
        context.lineWidth = op.lineWidth;
        context.strokeRect(op.x, op.y, op.width, op.height);
        break;
      case 'text':
        context.fillStyle = op.color;
        context.font = `${op.fontSize}px sans-serif`;
        context.fillText(op.text, op.x, op.y);
        break;
    }
    context.restore();
  }
}
