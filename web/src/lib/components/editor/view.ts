import type { SegmentDto } from '../../backend';
import { translate } from '../../i18n';
import { playback } from '../../stores';

export function hasSpeaker(speaker: string | null | undefined): speaker is string {
  return typeof speaker === 'string' && speaker.trim() !== '';
}

/** The distinct speaker names that are not blank, in order of first appearance. */
export function existingSpeakers(segments: SegmentDto[]): string[] {
  const names: string[] = [];
  for (const s of segments) if (hasSpeaker(s.speaker) && !names.includes(s.speaker)) names.push(s.speaker);
  return names;
}

/** How many segments, from the first, start at or before the position; 0 before the start. */
export function activeStepFor(segments: SegmentDto[], positionS: number): number {
  if (segments.length === 0 || !(positionS > 0)) return 0;
  let count = 0;
  for (const s of segments) {
    if (s.startS > positionS) break;
    count++;
  }
  return count;
}

export function stageText(stage: string | null, percent: number): string {
  switch (stage) {
    case 'extracting':
      return translate('main.statusExtracting');
    case 'loading_model':
      return translate('main.statusLoadingModel');
    case 'diarizing':
      return translate('main.statusDiarizing');
    default:
      return translate('main.statusTranscribingPercent', { percent });
  }
}

/** Clicks on the time, the indicator or an item's free space seek; texts and buttons keep theirs. */
export function seekFromClick(event: MouseEvent): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (
    target.closest('[data-segment-box], [data-segment-text], button, [contenteditable]:not([contenteditable="false"])')
  ) {
    return;
  }
  const item = target.closest<HTMLElement>('[data-start-s]');
  if (!item || !event.currentTarget || !(event.currentTarget as Element).contains(item)) return;
  const start = Number(item.dataset.startS);
  if (Number.isFinite(start)) playback.seekTo(start);
}
