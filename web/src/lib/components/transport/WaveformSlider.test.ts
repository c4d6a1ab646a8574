import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Waveform from './Waveform.svelte';

let target: HTMLElement;
let component: ReturnType<typeof mount> | null = null;

function show(positionS: number, durationS: number) {
  const onSeek = vi.fn();
  target = document.createElement('div');
  document.body.append(target);
  component = mount(Waveform, { target, props: { fileId: null, playbackPath: null, positionS, durationS, onSeek } });
  flushSync();
  return { slider: target.querySelector<HTMLElement>('.waveform')!, onSeek };
}

function press(el: HTMLElement, key: string): boolean {
  return el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
}

afterEach(() => {
  if (component) unmount(component);
  component = null;
  target.remove();
});

describe('waveform slider', () => {
  it('is a focusable slider that names the position and the length', () => {
    const { slider } = show(65.4, 130.2);
    expect(slider.getAttribute('role')).toBe('slider');
    expect(slider.tabIndex).toBe(0);
    expect(slider.getAttribute('aria-label')).toBe('Playback position');
    expect(['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((a) => slider.getAttribute(a))).toEqual([
      '0',
      '130',
      '65',
    ]);
    expect(slider.getAttribute('aria-valuetext')).toBe('1:05 of 2:10');
    expect(slider.hasAttribute('aria-disabled')).toBe(false);
  });

  it('seeks with the arrow, page, Home and End keys and leaves other keys alone', () => {
    const { slider, onSeek } = show(20, 100);
    slider.focus();
    const pressed = ['ArrowRight', 'ArrowLeft', 'PageUp', 'PageDown', 'Home', 'End'].map((key) => press(slider, key));
    expect(pressed.every((notCancelled) => !notCancelled)).toBe(true);
    expect(onSeek.mock.calls.map(([s]) => s)).toEqual([25, 15, 50, 0, 0, 100]);
    expect(press(slider, 'Tab')).toBe(true);
    expect(onSeek).toHaveBeenCalledTimes(6);
  });

  it('does not seek without a length', () => {
    const { slider, onSeek } = show(0, 0);
    expect(slider.getAttribute('aria-disabled')).toBe('true');
    expect(slider.getAttribute('aria-valuemax')).toBe('0');
    press(slider, 'End');
    expect(onSeek).not.toHaveBeenCalled();
  });
});
