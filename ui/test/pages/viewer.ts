// Test page: the page's session controller as a viewer on the fake shell, with its
// viewer sessions in the rooms of the stored relay preferences. The driver connects
// by code and reads the sessions through window.viewerUnderTest.
import { selfId } from '@trystero-p2p/core';
import { SessionController } from '../../src/session/session_controller';

const controller = SessionController.getInstance();

function sessions() {
  return Object.values(controller.getSnapshot().sessions).map(({ stream: _s, audioStream: _a, ...plain }) => plain);
}

Object.assign(window, {
  viewerUnderTest: {
    sessions,
    peerId: selfId,
    // Without a password the session asks for one (or uses the one remembered).
    connect: (code: string, password?: string) => controller.connectToDevice(code, password === undefined ? {} : { password }),
    submitPassword: (id: string, password: string) => controller.submitSessionPassword(id, password),
    drives: (id: string) => controller.fmRemoteDrives(id),
    // Pointer moves to (x, i) for i of `ys`, `perSecond` of them a second, as the
    // input capture sends them; resolves with each move's send time (ms since the epoch).
    moves: async (id: string, x: number, ys: number[], perSecond: number) => {
      const sent: number[] = [];
      const start = performance.now();
      for (const [i, y] of ys.entries()) {
        const due = start + (i * 1000) / perSecond;
        const wait = due - performance.now();
        if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
        sent.push(performance.timeOrigin + performance.now());
        controller.sendRemoteControlInput(id, { kind: 'mouseMove', x, y });
      }
      return sent;
    },
    quality: (id: string, preset: string) => controller.setSessionQuality(id, preset),
    chat: (id: string, text: string) => controller.sendChatMessage(id, text),
    upload: (id: string, localPath: string, remoteFolder: string) => controller.uploadLocalFile(id, localPath, remoteFolder),
    download: (id: string, remotePath: string, localFolder: string) => controller.downloadRemoteFile(id, remotePath, localFolder),
    drop: (id: string, paths: string[]) => controller.dropFilesToSession(id, paths),
    cancel: (id: string, transferId: string) => controller.cancelTransfer(id, transferId),
    // Resolves with the error text of a refused forward, null when it opened.
    forward: (id: string, remotePort: number, localPort: number) =>
      controller.connectTunnelForward(id, remotePort, localPort).then(
        () => null,
        (error: unknown) => (error instanceof Error ? error.message : String(error)),
      ),
  },
});
void controller.init().then(() => {
  document.title = 'ready';
});
