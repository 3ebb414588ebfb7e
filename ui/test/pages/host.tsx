// Test page: the page's session controller as a host, on the fake shell, with its
// host daemon in the rooms of the stored relay preferences, and the access-request
// dialog for the first waiting request. The driver reads the state and changes the
// vault through window.hostUnderTest.
import { selfId } from '@trystero-p2p/core';
import { useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/shell/style.css';
import { SessionController } from '../../src/session/session_controller';
import { AccessRequestDialog } from '../../src/views/access_request_dialog';

const controller = SessionController.getInstance();

function HostView() {
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const request = state.incomingRequests[0];
  if (request === undefined) return null;
  return (
    <AccessRequestDialog
      request={request}
      onAccept={(requestId, permissions, trust) => controller.respondIncomingRequest(requestId, true, { permissions, trustPermanently: trust })}
      onRefuse={(requestId) => controller.respondIncomingRequest(requestId, false)}
    />
  );
}

function snapshot() {
  const state = controller.getSnapshot();
  return {
    initialized: state.initialized,
    hostReady: state.hostReady,
    incomingRequests: state.incomingRequests,
    hostControllers: state.hostControllers,
    hostPrivacyCurtainActive: state.hostPrivacyCurtainActive,
  };
}

createRoot(document.getElementById('root') as HTMLElement).render(<HostView />);
Object.assign(window, {
  hostUnderTest: {
    snapshot,
    peerId: selfId,
    updateVault: (patch: Record<string, unknown>) => controller.updateVault(patch),
    setPermissions: (peerId: string, patch: Record<string, boolean>) => controller.updateHostControllerPermissions(peerId, patch),
    // The host user's answer to a request, as the dialog's buttons give it.
    respond: (requestId: string, accept: boolean) => controller.respondIncomingRequest(requestId, accept),
  },
});
void controller.init().then(() => {
  document.title = 'ready';
});
