import { backend, errorText, saveFileDialog, type FileEntry, type SegmentDto } from '../../backend';
import {
  composeExport,
  defaultExportPath,
  EXPORT_FORMATS,
  exportDescriptor,
  exportFileName,
  exportMediaType,
  stripExtension,
  type ExportFormat,
  type ExportSegment,
} from '../../export';
import { translate } from '../../i18n';
import { toasts } from '../../stores';
import { plainText } from './plainText';

export const SEGMENT_BOX = '[data-segment-box]';

/** The segments as the done view shows them, edits not yet saved included; empty texts left out. */
export function collectExportSegments(
  root: ParentNode | null,
  segments: SegmentDto[],
  showSpeakers: boolean,
): ExportSegment[] {
  if (!root) return [];
  const out: ExportSegment[] = [];
  root.querySelectorAll<HTMLElement>(SEGMENT_BOX).forEach((box, i) => {
    const segment = segments[i];
    const text = plainText(box).trim();
    if (text === '') return;
    out.push({
      startS: segment?.startS ?? 0,
      endS: segment?.endS ?? 0,
      speaker: showSpeakers ? (segment?.speaker ?? null) : null,
      text,
    });
  });
  return out;
}

/** Asks for a path and writes the transcript in the format that the path's extension names. */
export async function exportTranscriptFile(
  entry: FileEntry,
  segments: ExportSegment[],
  setExporting: (busy: boolean) => void,
): Promise<void> {
  if (segments.length === 0) return;
  setExporting(true);
  try {
    // A bare name: the dialog opens in the folder of the last export, else in Documents.
    const path = await saveFileDialog({
      title: translate('main.exportDialogTitle'),
      defaultPath: defaultExportPath(entry.name),
      filters: EXPORT_FORMATS.map((format) => {
        const d = exportDescriptor(format);
        return { name: translate(d.filterKey), extensions: [d.extension] };
      }),
      acceptLabel: translate('common.save'),
      cancelLabel: translate('common.cancel'),
      replaceQuestion: translate('main.exportReplaceQuestion', { name: '{name}' }),
      replaceDetail: translate('main.exportReplaceDetail', { folder: '{folder}' }),
      replaceLabel: translate('main.exportReplace'),
    });
    if (path === null) return;
    await backend.exportTranscript(path, composeExport(path, stripExtension(entry.name), segments));
    toasts.show(translate('main.exportSavedToast', { path }), 'success');
  } catch (e) {
    console.warn('export failed', e);
    toasts.show(errorText(e), 'error');
  } finally {
    setExporting(false);
  }
}

/** The browser's export: the same text as the window's, downloaded under the entry's name. */
export function downloadTranscriptFile(entry: FileEntry, segments: ExportSegment[], format: ExportFormat): void {
  if (segments.length === 0) return;
  const name = exportFileName(entry.name, format);
  const text = composeExport(name, stripExtension(entry.name), segments);
  const url = URL.createObjectURL(new Blob([text], { type: exportMediaType(format) }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  // Revoked later: the download reads the blob after the click has returned.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
