import { backend, errorText } from '../../backend';
import { localeState } from '../../i18n';
import { checkFeedback, feedbackPayload, type FeedbackKind } from './feedback';
import { sanitizeMessage } from './sanitize';

export type FeedbackStatus = 'idle' | 'invalid' | 'invalidEmail' | 'sending' | 'sent' | 'error';

export const RESET_AFTER_SENT_MS = 3000;

/** The feedback form; it outlives the dialog, only the message area does not. */
export class FeedbackForm {
  name = $state('');
  company = $state('');
  email = $state('');
  kind: FeedbackKind = $state('general');
  status: FeedbackStatus = $state('idle');
  errorText = $state('');
  /** Empties the message area while the dialog shows one. */
  clearEditor: (() => void) | null = null;
  #typedSinceSent = false;

  /** Marks typing, so that the reset after a send leaves the new input alone. */
  typed(): void {
    this.#typedSinceSent = true;
  }

  emailTyped(): void {
    this.typed();
    if (this.status === 'invalid' || this.status === 'invalidEmail') this.status = 'idle';
  }

  messageTyped(): void {
    this.typed();
    if (this.status === 'invalid') this.status = 'idle';
  }

  clear(): void {
    this.name = '';
    this.company = '';
    this.email = '';
    this.kind = 'general';
    this.status = 'idle';
    this.errorText = '';
    this.clearEditor?.();
  }

  /** Sends the message; `html` and `text` are the message area's markup and visible text. */
  async send(html: string, text: string): Promise<void> {
    if (this.status === 'sending') return;
    const problem = checkFeedback(this, text);
    if (problem) {
      this.status = problem;
      return;
    }
    this.status = 'sending';
    this.errorText = '';
    try {
      await backend.sendFeedback(feedbackPayload(this, sanitizeMessage(html), localeState.id));
    } catch (e) {
      this.status = 'error';
      this.errorText = errorText(e);
      return;
    }
    this.status = 'sent';
    this.#typedSinceSent = false;
    setTimeout(() => {
      if (!this.#typedSinceSent && this.status === 'sent') this.clear();
    }, RESET_AFTER_SENT_MS);
  }
}

export const feedbackForm = new FeedbackForm();
