const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

interface Trap {
  container: HTMLElement;
  returnTo: Element | null;
}

/** Open traps, the most recent last; only that one handles Tab. */
const traps: Trap[] = [];

function displayed(el: HTMLElement, container: HTMLElement): boolean {
  if (el === document.activeElement) return true;
  for (let node: HTMLElement | null = el; node && node !== container.parentElement; node = node.parentElement) {
    if (node.hidden || getComputedStyle(node).display === 'none') return false;
  }
  return true;
}

function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && displayed(el, container),
  );
}

function onKeydown(event: KeyboardEvent): void {
  const trap = traps[traps.length - 1];
  if (!trap || event.key !== 'Tab') return;
  const items = focusables(trap.container);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const outside = !active || !trap.container.contains(active);
  if (event.shiftKey) {
    if (outside || active === first) {
      event.preventDefault();
      last.focus();
    }
  } else if (outside || active === last) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Keeps the keyboard focus inside a shown dialog and gives it back when the dialog goes away.
 * Usable as a Svelte action: `use:trapFocus`.
 */
export function trapFocus(container: HTMLElement): { destroy(): void } {
  const trap: Trap = { container, returnTo: document.activeElement };
  if (traps.length === 0) document.addEventListener('keydown', onKeydown, true);
  traps.push(trap);

  const first = focusables(container)[0];
  if (first) {
    first.focus();
  } else {
    if (!container.hasAttribute('tabindex')) container.setAttribute('tabindex', '-1');
    container.focus();
  }

  return {
    destroy() {
      const index = traps.indexOf(trap);
      if (index < 0) return;
      traps.splice(index, 1);
      if (traps.length === 0) document.removeEventListener('keydown', onKeydown, true);
      const active = document.activeElement;
      const inside = !!active && container.contains(active);
      const holder = inside ? undefined : traps.find((t) => active && t.container.contains(active));
      if (holder) {
        holder.returnTo = trap.returnTo;
        return;
      }
      try {
        (trap.returnTo as HTMLElement | null)?.focus?.();
      } catch {
        // The element may be gone.
      }
    },
  };
}
