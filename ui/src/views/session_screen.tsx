// The screen sub-view: the update banner, the viewport with the remote picture and
// its hidden sound, the drop overlay and the transfer overlay. Memoised on what it
// shows; the cursor overlay is drawn into its viewport from outside.
import { memo, useCallback, useEffect, useRef, type DragEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { carriesFiles } from './drop_events';
import { fire, type SessionViewController } from './session_view_controller';
import type { PeerUpdateOffer, ScaleMode, TransferEntry } from './session_fields';
import { audioPlayback, overlayRate, runningTransfers, transferPercent, updateBanner } from './session_view_logic';
import { zoomTransform, type Pan } from './stream_zoom';
import { ZoomBar } from './stream_zoom_view';
import { CloudUpload, Monitor, X } from './session_icons';

export interface SessionScreenProps {
  controller: SessionViewController;
  sessionId: string;
  alias: string;
  stream: MediaStream | null;
  audioStream: MediaStream | null;
  audioMuted: boolean;
  audioAllowed: boolean;
  update: PeerUpdateOffer | null;
  bannerDismissed: boolean;
  onDismissBanner: () => void;
  transfers: readonly TransferEntry[];
  scaleMode: ScaleMode;
  cssCursor: string;
  controlling: boolean;
  zoom: number;
  pan: Pan;
  onZoomMouseDown: (event: ReactMouseEvent) => void;
  dragging: boolean;
  setDragging: (dragging: boolean) => void;
  viewportRef: (element: HTMLDivElement | null) => void;
  videoRef: (element: HTMLVideoElement | null) => void;
  onZoomChange: (level: number) => void;
  onStepZoom: (direction: 1 | -1) => void;
  onResetZoom: () => void;
}

function attach(element: HTMLMediaElement | null, stream: MediaStream | null): void {
  if (element === null) return;
  if (element.srcObject !== stream) {
    try {
      element.srcObject = stream;
    } catch {
      element.srcObject = null;
    }
  }
  if (stream !== null) element.play()?.catch(() => undefined);
}

const UpdateBanner = memo(function UpdateBanner({ update, onUpdate, onDismiss }: { update: PeerUpdateOffer; onUpdate: () => void; onDismiss: () => void }) {
  const banner = updateBanner(update);
  return (
    <div className="qvx-update-banner" onMouseDown={(event) => event.stopPropagation()} onPointerDown={(event) => event.stopPropagation()}>
      <span className="qvx-update-banner-text">{banner.text}</span>
      {banner.showUpdateButton && (
        <button type="button" className="qvx-tb-btn is-danger" onClick={onUpdate}>
          Atualizar Agora
        </button>
      )}
      {banner.showClose && (
        <button type="button" className="qvx-tb-btn" title="Fechar aviso" aria-label="Fechar aviso" onClick={onDismiss}>
          <X size={13} />
        </button>
      )}
    </div>
  );
});

const TransferOverlay = memo(function TransferOverlay({ controller, sessionId, transfers }: { controller: SessionViewController; sessionId: string; transfers: readonly TransferEntry[] }) {
  const running = runningTransfers(transfers);
  if (running.length === 0) return null;
  return (
    <div className="qvx-transfer-overlay">
      {running.map((t) => {
        const percent = transferPercent(t.transferred, t.size);
        return (
          <div key={t.id} className="qvx-transfer-item">
            <div className="qvx-transfer-head">
              <span className="qvx-transfer-name">{t.name}</span>
              <button type="button" className="qvx-transfer-cancel" title="Cancelar transferência" aria-label="Cancelar transferência" onClick={() => fire(controller.cancelTransfer(sessionId, t.id))}>
                <X size={12} />
              </button>
            </div>
            <div className="qvx-fm-progress-bar">
              <div className={`qvx-fm-progress-fill is-${t.status}`} style={{ width: `${percent}%` }} />
            </div>
            <div className="qvx-transfer-figures">
              <span>{percent}%</span>
              <span>{overlayRate(t.bytesPerSecond)}</span>
            </div>
          </div>
        );
      })}
    </div>
  );
});

export const SessionScreen = memo(function SessionScreen(props: SessionScreenProps) {
  const { controller, sessionId, stream, audioStream, setDragging } = props;
  const video = useRef<HTMLVideoElement | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);
  const playback = audioPlayback(props.audioMuted, props.audioAllowed, audioStream !== null);

  useEffect(() => attach(video.current, stream), [stream]);
  useEffect(() => attach(audio.current, playback.attach ? audioStream : null), [audioStream, playback.attach]);

  const { videoRef } = props;
  const onVideo = useCallback(
    (element: HTMLVideoElement | null) => {
      video.current = element;
      videoRef(element);
    },
    [videoRef],
  );

  // The page's own drag events only show the overlay for drags of files and keep the
  // browser from opening them; inside the shell its events hand over the paths.
  const onDragOver = (event: DragEvent) => {
    if (!carriesFiles(event.dataTransfer?.types)) return;
    event.preventDefault();
    setDragging(true);
  };
  const onDragLeave = (event: DragEvent) => {
    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
    setDragging(false);
  };
  const onDrop = (event: DragEvent) => {
    if (!carriesFiles(event.dataTransfer?.types)) return;
    event.preventDefault();
    setDragging(false);
  };

  const onMouseDown = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button === 0) event.currentTarget.focus({ preventScroll: true });
    if (!props.controlling || props.zoom > 1) props.onZoomMouseDown(event);
  };

  const transform = zoomTransform({ zoom: props.zoom, pan: props.pan });
  return (
    <div className="qvx-screen-stage" onDragEnter={onDragOver} onDragOver={onDragOver} onDragLeave={onDragLeave} onDrop={onDrop}>
      {props.update !== null && !props.bannerDismissed && (
        <UpdateBanner update={props.update} onUpdate={() => fire(controller.triggerP2pUpdate(sessionId))} onDismiss={props.onDismissBanner} />
      )}
      <div
        ref={props.viewportRef}
        className={props.scaleMode === 'original' ? 'qvx-video-viewport is-original' : 'qvx-video-viewport'}
        tabIndex={0}
        style={{ cursor: props.cssCursor }}
        onMouseDown={onMouseDown}
      >
        {stream === null && (
          <div className="qvx-video-waiting">
            <Monitor size={30} />
            <span>Aguardando primeiro quadro H.264 de vídeo...</span>
          </div>
        )}
        <video ref={onVideo} className="qvx-remote-video" autoPlay playsInline muted style={transform === undefined ? undefined : { transform }} />
        <audio ref={audio} className="qvx-remote-audio" hidden muted={playback.muted} />
        <ZoomBar zoom={props.zoom} onZoomChange={props.onZoomChange} onStepZoom={props.onStepZoom} onResetZoom={props.onResetZoom} />
      </div>
      {props.dragging && (
        <div className="qvx-drop-overlay">
          <CloudUpload size={42} />
          <strong>Solte os arquivos aqui para enviar para {props.alias}</strong>
          <span>Os arquivos serão salvos na Área de Trabalho do computador remoto via túnel P2P dedicado</span>
        </div>
      )}
      <TransferOverlay controller={controller} sessionId={sessionId} transfers={props.transfers} />
    </div>
  );
});
