// Test page: the bridge, the log and the text layer, reachable from the test driver.
import { invokeCommand, isPublicWebMode } from '../../src/core/bridge';
import { installFrontendDiagnostics, writeFrontendLog } from '../../src/core/frontend_log';
import { currentLanguage } from '../../src/shell/i18n';

installFrontendDiagnostics();

Object.assign(window, {
  pageUnderTest: { invokeCommand, isPublicWebMode, writeFrontendLog, currentLanguage },
});
document.title = 'ready';
