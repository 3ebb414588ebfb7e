// The tab content of one remote session on the controller's side. It reads the
// session record's fields once per render and hands each part only the fields it
// shows: the record is replaced at every cursor record of the host, and then only the
// cursor overlay (and what the input hook returns) changes.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { ViewerSession } from '../session/session_controller';
import { ChatPanel } from './chat_panel';
import { listenShellDrags } from './drop_events';
import { FileManagerView } from './file_manager_view';
import { RemoteCursorOverlay } from './remote_cursor_overlay';
import {
  isMediaStream,
  numberField,
  readAdminEnabled,
  readChatMessages,
  readCursorSync,
  readMode,
  readMonitors,
  readPeerUpdate,
  readPermissions,
  readQualityPreset,
  readScaleMode,
  readStats,
  readSubView,
  readTransfers,
  readTunnels,
  textField,
} from './session_fields';
import { SessionScreen } from './session_screen';
import { PasswordCard, StatusCard } from './session_stage';
import { SessionToolbar } from './session_toolbar';
import { fire, type SessionViewController } from './session_view_controller';
import { isControlling, sessionStage, zoomEnabled } from './session_view_logic';
import { useStreamZoom } from './stream_zoom_view';
import { TunnelPanel } from './tunnel_panel';
import './session_view.css';

export interface InputCaptureArgs {
  viewport: HTMLElement | null;
  video: HTMLVideoElement | null;
  sessionId: string;
  controlling: boolean;
  viewerControl: unknown;
  cursorSync: unknown;
  cursorImages: unknown;
  controller: SessionViewController;
}

// The viewer's input capture: attached to the viewport, it answers the viewport's
// CSS cursor.
export type InputCaptureHook = (args: InputCaptureArgs) => string;

export const noInputCapture: InputCaptureHook = () => 'default';

export interface SessionViewProps {
  controller: SessionViewController;
  session: ViewerSession;
  useInputCapture?: InputCaptureHook;
}

function exitOrEnterFullScreen(viewport: HTMLElement | null): void {
  try {
    const result = document.fullscreenElement ? document.exitFullscreen() : viewport?.requestFullscreen();
    result?.catch(() => undefined);
  } catch {
    // Full screen refused: nothing changes.
  }
}

export function SessionView({ controller, session, useInputCapture = noInputCapture }: SessionViewProps) {
  const sessionId = session.id;
  const phase = textField(session.phase);
  const stage = sessionStage(phase);
  const mode = readMode(session.mode);
  const subView = readSubView(session.subView);
  const stream = isMediaStream(session.stream) ? session.stream : null;
  const audioStream = isMediaStream(session.audioStream) ? session.audioStream : null;
  const permissions = readPermissions(session.permissions);
  const alias = textField(session.targetAlias);
  const activeMonitorId = textField(session.activeMonitorId, 'screen:0');

  const monitors = useMemo(() => readMonitors(session.monitors), [session.monitors]);
  const transfers = useMemo(() => readTransfers(session.transfers), [session.transfers]);
  const update = useMemo(() => readPeerUpdate(session.p2pUpdate), [session.p2pUpdate]);
  const stats = useMemo(() => readStats(session.stats), [session.stats]);
  const chatMessages = useMemo(() => readChatMessages(session.chatMessages), [session.chatMessages]);
  const tunnels = useMemo(() => readTunnels(session.tunnels), [session.tunnels]);

  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [viewport, setViewport] = useState<HTMLDivElement | null>(null);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);

  const connected = stage === 'connected';
  const onScreen = connected && subView === 'desktop';
  const controlling = isControlling(phase, subView, mode, stream !== null);
  const zoom = useStreamZoom(onScreen ? viewport : null, stream, zoomEnabled(phase, subView, controlling));
  const cssCursor = useInputCapture({
    viewport: onScreen ? viewport : null,
    video: onScreen ? video : null,
    sessionId,
    controlling,
    viewerControl: session.viewerControl,
    cursorSync: session.cursorSync,
    cursorImages: session.cursorImages,
    controller,
  });

  // The shell's drags drive the drop zone while the screen of a connected session
  // is shown.
  useEffect(() => {
    if (!onScreen) {
      setDragging(false);
      return undefined;
    }
    return listenShellDrags((drag) => {
      if (drag.type === 'enter' || drag.type === 'over') setDragging(true);
      else setDragging(false);
      if (drag.type === 'drop' && drag.paths.length > 0) fire(controller.dropFilesToSession(sessionId, drag.paths));
    });
  }, [onScreen, controller, sessionId]);

  const onFullScreen = useCallback(() => exitOrEnterFullScreen(viewport), [viewport]);
  const onDismissBanner = useCallback(() => setBannerDismissed(true), []);
  const sendChat = useCallback((text: string) => fire(controller.sendChatMessage(sessionId, text)), [controller, sessionId]);
  const addTunnel = useCallback(
    (remotePort: number, localPort: number, name: string) => controller.connectTunnelForward(sessionId, remotePort, localPort, name),
    [controller, sessionId],
  );
  const removeTunnel = useCallback((tunnelId: string) => fire(controller.disconnectTunnelForward(sessionId, tunnelId)), [controller, sessionId]);

  const deviceId = textField(session.targetDeviceId);
  if (stage === 'password') {
    return (
      <PasswordCard
        controller={controller}
        sessionId={sessionId}
        alias={alias}
        deviceId={deviceId}
        wrongPassword={session.authPromptReason === 'wrong-password'}
        password={password}
        remember={remember}
        setPassword={setPassword}
        setRemember={setRemember}
      />
    );
  }
  if (stage === 'status') {
    return (
      <StatusCard
        controller={controller}
        sessionId={sessionId}
        alias={alias}
        deviceId={deviceId}
        phase={phase}
        message={textField(session.errorMessage) || textField(session.statusMessage)}
        password={password}
        remember={remember}
        setPassword={setPassword}
        setRemember={setRemember}
      />
    );
  }

  const cursorVisible = onScreen && stream !== null && readCursorSync(session.cursorSync)?.active === true;
  const viewKey = `${sessionId}/${activeMonitorId}`;
  return (
    <div className="qvx-session-shell" data-session-id={sessionId}>
      <SessionToolbar
        controller={controller}
        sessionId={sessionId}
        mode={mode}
        subView={subView}
        unreadChat={numberField(session.unreadChat)}
        monitors={monitors}
        activeMonitorId={activeMonitorId}
        qualityPreset={readQualityPreset(session.qualityPreset)}
        scaleMode={readScaleMode(session.scaleMode)}
        privacyCurtainActive={session.privacyCurtainActive === true}
        adminEnabled={readAdminEnabled(session.viewerControl)}
        clipboardSync={session.clipboardSync === true}
        audioMuted={session.audioMuted === true}
        iceRoute={textField(session.iceRoute)}
        stats={stats}
        onFullScreen={onFullScreen}
      />
      {subView === 'desktop' && (
        <SessionScreen
          controller={controller}
          sessionId={sessionId}
          alias={alias}
          stream={stream}
          audioStream={audioStream}
          audioMuted={session.audioMuted === true}
          audioAllowed={permissions.audio}
          update={update}
          bannerDismissed={bannerDismissed}
          onDismissBanner={onDismissBanner}
          transfers={transfers}
          scaleMode={readScaleMode(session.scaleMode)}
          cssCursor={cssCursor}
          controlling={controlling}
          zoom={zoom.zoom}
          pan={zoom.pan}
          onZoomMouseDown={zoom.handleMouseDown}
          onZoomChange={zoom.setZoomDirect}
          onStepZoom={zoom.stepZoomLevel}
          onResetZoom={zoom.resetZoom}
          dragging={dragging}
          setDragging={setDragging}
          viewportRef={setViewport}
          videoRef={setVideo}
        />
      )}
      {subView === 'desktop' && (
        <RemoteCursorOverlay
          key={viewKey}
          viewport={viewport}
          video={video}
          cursorSync={session.cursorSync}
          cursorImages={session.cursorImages}
          visible={cursorVisible}
          viewKey={viewKey}
          layoutKey={`${zoom.zoom}/${zoom.pan.x}/${zoom.pan.y}`}
        />
      )}
      {subView === 'files' && (
        <FileManagerView controller={controller} sessionId={sessionId} alias={alias} filesAllowed={permissions.files} transfers={transfers} />
      )}
      {subView === 'chat' && <ChatPanel messages={chatMessages} alias={alias} onSend={sendChat} />}
      {subView === 'tunnels' && <TunnelPanel tunnels={tunnels} allowed={permissions.tunnels} onAdd={addTunnel} onRemove={removeTunnel} />}
    </div>
  );
}
