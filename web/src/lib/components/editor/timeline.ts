import { getContext, setContext } from 'svelte';

const KEY = 'timeline:context';

export type TimelineOrientation = 'vertical' | 'horizontal';

export interface TimelineContext {
  readonly activeStep: number;
  readonly orientation: TimelineOrientation;
}

export function provideTimeline(context: TimelineContext): void {
  setContext(KEY, context);
}

export function useTimeline(): TimelineContext {
  const context = getContext<TimelineContext | undefined>(KEY);
  if (!context) throw new Error('useTimeline must be used within a Timeline');
  return context;
}

/** Steps up to the active one are completed; the active one is current. */
export function stepState(step: number, activeStep: number) {
  return { completed: step <= activeStep, current: step === activeStep, lineCompleted: step < activeStep };
}
