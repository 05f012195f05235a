// Local notifications; only mobile platforms have them, so on the desktop every call does nothing.
import { isAppShellAvailable, isPermissionGranted, requestPermission, sendNotification } from './backend-bridge';
import { isMobile } from './platform';

let permissionGranted = false;

async function ensurePermission(): Promise<boolean> {
  if (permissionGranted) return true;
  let granted = await isPermissionGranted();
  if (!granted) granted = (await requestPermission()) === 'granted';
  permissionGranted = granted;
  return granted;
}

export const NotificationService = {
  async sendMobile(title: string, body: string): Promise<void> {
    if (!isAppShellAvailable() || !isMobile()) return;
    if (!(await ensurePermission())) return;
    await sendNotification({ title, body });
  },
};
