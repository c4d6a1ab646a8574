import { translate, type MessageKey } from '../i18n';
import { errorText } from './errors';

export interface AuthState {
  loginRequired: boolean;
  authed: boolean;
  local: boolean;
  needsPassword: boolean;
  checked: boolean;
  reachable: boolean;
  /** The service's event socket is open (or has not closed yet). */
  eventsOpen: boolean;
}

export const authState: AuthState = $state({
  loginRequired: false,
  authed: true,
  local: true,
  needsPassword: false,
  checked: false,
  reachable: true,
  eventsOpen: true,
});

const LOGIN_TIMEOUT_MS = 15000;

/** True while the service, once asked, wants this page to log in first. */
export function loginPending(): boolean {
  return !authState.authed && !authState.local && authState.checked && authState.reachable;
}

/** An HTTP request that is aborted when the time-out runs out. */
export async function fetchWithTimeout(url: string, request: RequestInit = {}, timeoutMs = 5000): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    return await fetch(url, { ...request, signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

export async function refreshAuth(): Promise<void> {
  try {
    const res = await fetchWithTimeout('/api/me', { method: 'GET' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body = (await res.json()) as Record<string, unknown> | null;
    const flag = (key: string) => body?.[key] === true;
    authState.loginRequired = flag('loginRequired');
    authState.authed = flag('authed');
    authState.local = flag('local');
    authState.needsPassword = flag('needsPassword');
    authState.reachable = true;
  } catch {
    authState.reachable = false;
  } finally {
    authState.checked = true;
  }
}

/** A refused call (HTTP 401): the session ended, so the login view comes back at once. */
export function sessionEnded(): void {
  authState.authed = false;
  void refreshAuth();
}

async function postPassword(url: string, password: string, failedKey: MessageKey): Promise<string> {
  let res: Response;
  try {
    res = await fetchWithTimeout(
      url,
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password }),
      },
      LOGIN_TIMEOUT_MS,
    );
  } catch (e) {
    return errorText(e);
  }
  if (res.ok) {
    await refreshAuth();
    return '';
  }
  try {
    const body = (await res.json()) as { error?: unknown } | null;
    if (body && typeof body.error === 'string') return body.error;
  } catch {
    // not JSON: fall back to the generic text
  }
  return translate(failedKey, { status: res.status });
}

/** Completes with an empty text on success, else with the error text to show. */
export function serviceLogin(password: string): Promise<string> {
  return postPassword('/api/login', password, 'login.failedHttp');
}

export async function serviceLogout(): Promise<void> {
  try {
    await fetchWithTimeout('/api/logout', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
  } catch {
    // ignored: the status refresh below tells the truth
  }
  await refreshAuth();
}

/** An empty password removes it; completes with an empty text on success, else the error text. */
export function setServicePassword(password: string): Promise<string> {
  return postPassword('/api/password', password, 'common.failedHttp');
}
