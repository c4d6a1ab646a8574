import type { ExportSegment } from '../../export';

// summaryText([{speaker: "Ann", text: "Hi"}, {speaker: null, text: "Yes"}]) -> "Ann: Hi\n\nYes"
export function summaryText(segments: readonly Pick<ExportSegment, 'speaker' | 'text'>[]): string {
  return segments.map((s) => (s.speaker ? `${s.speaker}: ${s.text}` : s.text)).join('\n\n');
}
