import type { MessageKey } from '../i18n';

/** One exported segment, as the editor shows it. */
export interface ExportSegment {
  startS: number;
  endS: number;
  speaker: string | null;
  text: string;
}

/** What an export format is made of: one row of EXPORT_TABLE. */
interface ExportDescriptor {
  /** The file name's extension, which also picks the format of a chosen path. */
  extension: string;
  /** The save dialog's filter name: in English as the download menu shows it, and its message. */
  filterName: string;
  filterKey: MessageKey;
  mediaType: string;
  write: (title: string, segments: ExportSegment[]) => string;
}

// Every export format, in the order the export offers them; the format of a path whose extension
// names none of them is the first.
const EXPORT_TABLE = {
  html: {
    extension: 'html',
    filterName: 'HTML (*.html)',
    filterKey: 'main.exportFilterHtml',
    mediaType: 'text/html',
    write: (title, segments) => toHtml(title, segments),
  },
  txt: {
    extension: 'txt',
    filterName: 'Text (*.txt)',
    filterKey: 'main.exportFilterText',
    mediaType: 'text/plain',
    write: (_title, segments) => toText(segments),
  },
  rtf: {
    extension: 'rtf',
    filterName: 'Rich Text Format (*.rtf)',
    filterKey: 'main.exportFilterRtf',
    mediaType: 'application/rtf',
    write: (_title, segments) => toRtf(segments),
  },
  srt: {
    extension: 'srt',
    filterName: 'SubRip Subtitles (*.srt)',
    filterKey: 'main.exportFilterSrt',
    mediaType: 'application/x-subrip',
    write: (_title, segments) => toSrt(segments),
  },
  vtt: {
    extension: 'vtt',
    filterName: 'WebVTT Subtitles (*.vtt)',
    filterKey: 'main.exportFilterVtt',
    mediaType: 'text/vtt',
    write: (_title, segments) => toVtt(segments),
  },
} satisfies Record<string, ExportDescriptor>;

export type ExportFormat = keyof typeof EXPORT_TABLE;

/** The formats in the order the export offers them. */
export const EXPORT_FORMATS = Object.keys(EXPORT_TABLE) as readonly ExportFormat[];

const DEFAULT_FORMAT: ExportFormat = EXPORT_FORMATS[0];

export function exportDescriptor(format: ExportFormat): Readonly<ExportDescriptor> {
  return EXPORT_TABLE[format];
}

// exportMediaType("vtt") -> "text/vtt;charset=utf-8": the type of a downloaded export.
export function exportMediaType(format: ExportFormat): string {
  return `${EXPORT_TABLE[format].mediaType};charset=utf-8`;
}

const HTML_STYLE =
  '<style>body{font-family:sans-serif;max-width:42rem;margin:2rem auto;line-height:1.6;padding:0 1rem}strong{color:#2563eb}</style>';
const RTF_HEADER = '{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Calibri;}}\\f0\\fs24';

// stripExtension("talk.final.mp3") -> "talk.final"
export function stripExtension(name: string): string {
  return name.replace(/\.[^./\\]+$/, '');
}

export function defaultExportPath(entryName: string): string {
  return `${stripExtension(entryName)}.${EXPORT_TABLE[DEFAULT_FORMAT].extension}`;
}

// exportFileName("talk.final.mp3", "srt") -> "talk.final.srt"; a name that is all extension
// (".mp3") -> "transcript.srt", as a download needs a name.
export function exportFileName(entryName: string, format: ExportFormat): string {
  const stem = stripExtension(entryName).trim();
  return `${stem === '' ? 'transcript' : stem}.${EXPORT_TABLE[format].extension}`;
}

// formatForPath("C:\\out\\Notes.TXT") -> "txt"; the save dialog gives the name its chosen filter's extension.
export function formatForPath(path: string): ExportFormat {
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1];
  const dot = last.lastIndexOf('.');
  const ext = dot > 0 ? last.slice(dot + 1).toLowerCase() : '';
  return EXPORT_FORMATS.find((format) => EXPORT_TABLE[format].extension === ext) ?? DEFAULT_FORMAT;
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// escapeRtf("é{") -> "\\u233?\\{": every UTF-16 unit of 128 or more as a signed 16-bit \u escape.
export function escapeRtf(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit === 0x5c) out += '\\\\';
    else if (unit === 0x7b) out += '\\{';
    else if (unit === 0x7d) out += '\\}';
    else if (unit < 128) out += text[i];
    else out += `\\u${unit > 32767 ? unit - 65536 : unit}?`;
  }
  return out;
}

// normaliseCueText(" a\r\n \r\nb ") -> "a\nb": blank lines go, single line breaks stay.
export function normaliseCueText(text: string): string {
  return text
    .replace(/\r\n?/g, '\n')
    .replace(/\n\s*\n/g, '\n')
    .trim();
}

export function collapseSpeaker(speaker: string): string {
  return speaker.replace(/\s+/g, ' ').trim();
}

function guardArrow(text: string): string {
  return text.replace(/-->/g, '->');
}

// cueTime(3725.5, ",") -> "01:02:05,500"; hours are not wrapped at 24.
export function cueTime(seconds: number, separator: ',' | '.'): string {
  const scaled = Math.floor(seconds * 1000);
  const ms = Number.isFinite(scaled) && scaled > 0 ? scaled : 0;
  const hours = Math.floor(ms / 3_600_000);
  const minutes = Math.floor(ms / 60_000) % 60;
  const secs = Math.floor(ms / 1000) % 60;
  const pad = (n: number, width = 2) => String(n).padStart(width, '0');
  return `${pad(hours)}:${pad(minutes)}:${pad(secs)}${separator}${pad(ms % 1000, 3)}`;
}

// A speaker of only blanks would write an empty label, so it counts as none.
function speakerOf(segment: ExportSegment): string | null {
  return segment.speaker !== null && segment.speaker.trim() !== '' ? segment.speaker : null;
}

function kept(segments: ExportSegment[]): ExportSegment[] {
  return segments.filter((s) => s.text.trim() !== '');
}

export function toHtml(title: string, segments: ExportSegment[]): string {
  const lines = [
    '<!doctype html>',
    '<html>',
    '<head>',
    '<meta charset="utf-8">',
    `<title>${escapeHtml(title)}</title>`,
    HTML_STYLE,
    '</head>',
    '<body>',
  ];
  for (const s of kept(segments)) {
    const speaker = speakerOf(s);
    lines.push(
      speaker === null
        ? `<p>${escapeHtml(s.text)}</p>`
        : `<p><strong>${escapeHtml(speaker)}:</strong> ${escapeHtml(s.text)}</p>`,
    );
  }
  lines.push('</body>', '</html>');
  return `${lines.join('\n')}\n`;
}

export function toText(segments: ExportSegment[]): string {
  return kept(segments)
    .map((s) => {
      const speaker = speakerOf(s);
      return speaker === null ? s.text : `[${speaker}]\n${s.text}`;
    })
    .join('\n\n');
}

export function toRtf(segments: ExportSegment[]): string {
  const lines = kept(segments).map((s) => {
    const speaker = speakerOf(s);
    const text = `${escapeRtf(s.text)}\\par`;
    return speaker === null ? text : `{\\b ${escapeRtf(speaker)}: }${text}`;
  });
  return `${RTF_HEADER}\n${lines.join('\n')}\n}`;
}

export function toSrt(segments: ExportSegment[]): string {
  return kept(segments)
    .map((s, i) => {
      const speaker = speakerOf(s);
      const text = guardArrow(normaliseCueText(s.text));
      const cue = speaker === null ? text : `[${guardArrow(collapseSpeaker(speaker))}] ${text}`;
      return `${i + 1}\n${cueTime(s.startS, ',')} --> ${cueTime(s.endS, ',')}\n${cue}\n`;
    })
    .join('\n');
}

export function toVtt(segments: ExportSegment[]): string {
  const blocks = kept(segments).map((s) => {
    const speaker = speakerOf(s);
    const text = escapeHtml(normaliseCueText(s.text));
    const cue = speaker === null ? text : `<v ${escapeHtml(collapseSpeaker(speaker))}>${text}`;
    return `${cueTime(s.startS, '.')} --> ${cueTime(s.endS, '.')}\n${cue}\n`;
  });
  return `WEBVTT\n\n${blocks.join('\n')}`;
}

/** The whole file content for the chosen path; `title` is the entry's name without its extension. */
export function composeExport(path: string, title: string, segments: ExportSegment[]): string {
  return EXPORT_TABLE[formatForPath(path)].write(title, segments);
}
