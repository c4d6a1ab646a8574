/** A question the user answers in the page's own dialog; Cancel is the default answer. */
export interface Question {
  message: string;
  /** The label of the button that agrees, e.g. "Delete". */
  confirmLabel: string;
  /** A destructive action: the agreeing button is drawn in red. */
  danger?: boolean;
  /** The label of the button that declines, when it is more than "Cancel". */
  cancelLabel?: string;
}

/** The one open question, if any, and the promise that waits for its answer. */
export class Confirmations {
  current: (Question & { id: number }) | null = $state(null);
  #resolve: ((ok: boolean) => void) | null = null;
  #next = 0;

  /** Answers true only when the user chose the agreeing button; a newer question cancels an older one. */
  ask(question: Question): Promise<boolean> {
    this.#settle(false);
    this.current = { ...question, id: ++this.#next };
    return new Promise((resolve) => {
      this.#resolve = resolve;
    });
  }

  answer(ok: boolean): void {
    this.#settle(ok);
  }

  #settle(ok: boolean): void {
    const resolve = this.#resolve;
    this.#resolve = null;
    this.current = null;
    resolve?.(ok);
  }
}

export const confirmations = new Confirmations();
export const askConfirmation = (question: Question): Promise<boolean> => confirmations.ask(question);
