// Test page: the page's session controller as a viewer on the fake shell, with its
// viewer sessions in the rooms of the stored relay preferences. The driver connects
// by code and reads the sessions through window.viewerUnderTest.
import { SessionController } from '../../src/session/session_controller';

const controller = SessionController.getInstance();

function sessions() {
  return Object.values(controller.getSnapshot().sessions).map(({ stream: _s, audioStream: _a, ...plain }) => plain);
}

Object.assign(window, {
  viewerUnderTest: {
    sessions,
    connect: (code: string, password: string) => controller.connectToDevice(code, { password }),
    drives: (id: string) => controller.fmRemoteDrives(id),
    chat: (id: string, text: string) => controller.sendChatMessage(id, text),
  },
});
void controller.init().then(() => {
  document.title = 'ready';
});
