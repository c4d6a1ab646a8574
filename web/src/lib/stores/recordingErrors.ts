import { errorText } from '../backend';
import { translate, type MessageKey } from '../i18n';

// The back end's answers to the recording commands, as texts in the page's language.
const RECORDING_ERRORS: Record<string, MessageKey> = {
  'Take already in progress': 'main.recErrTakeInProgress',
  'The input device stopped working': 'main.recDeviceFailed',
  'No take in progress': 'main.recErrNoTake',
  'No take to resume': 'main.recErrNoTakeToResume',
  'Not recording': 'main.recErrNotRecording',
  'No default input device': 'main.recErrNoDefaultDevice',
  'audio thread not responding': 'main.recErrNotResponding',
  'audio thread stopped without a result': 'main.recErrNotResponding',
  'audio thread exited before starting': 'main.recErrNotStarted',
  'The requested device is temporarily busy. Another application or stream may be using it.': 'main.recErrDeviceBusy',
  'The requested audio device is not available. It may have been disconnected.': 'main.recErrDeviceUnavailable',
  'The requested audio host is not available. The subsystem or daemon may not be installed or running.':
    'main.recErrSoundSystemUnavailable',
  'Permission denied. Grant the required access and retry.': 'main.recErrPermissionDenied',
  'An OS resource limit was reached. Freeing resources and retrying may succeed.': 'main.recErrResourceLimit',
  'The requested stream configuration is not supported by the device.': 'main.recErrFormatUnsupported',
  'The audio backend returned an unclassified error.': 'main.recErrBackend',
};

const NOT_CONNECTED = 'Input device not connected: ';

/** A recording command's failure in the page's language; a text it does not know stays as it came. */
export function recordingErrorText(e: unknown): string {
  const text = errorText(e);
  const key = RECORDING_ERRORS[text];
  if (key) return translate(key);
  if (text.startsWith(NOT_CONNECTED))
    return translate('main.inputDeviceNotConnectedError', { name: text.slice(NOT_CONNECTED.length) });
  return text;
}
