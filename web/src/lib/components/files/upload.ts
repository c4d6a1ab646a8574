import { MEDIA_EXTENSIONS } from '../../../generated/formats';

/** The file chooser's filter: the formats of the open dialog (the browser adds "All files"). */
export const UPLOAD_ACCEPT = MEDIA_EXTENSIONS.map((ext) => `.${ext}`).join(',');

const MEDIA = new Set(MEDIA_EXTENSIONS);

/**
 * isMediaFile({name: "talk.VOC", type: ""}) -> true: a file of an extension the back end reads,
 * whatever the browser types it, or one the browser types audio/* or video/*.
 */
export function isMediaFile(file: { name: string; type: string }): boolean {
  if (/^(audio|video)\//.test(file.type)) return true;
  const dot = file.name.lastIndexOf('.');
  return dot > 0 && MEDIA.has(file.name.slice(dot + 1).toLowerCase());
}

/** The files dropped on the page in a browser (File objects, no paths); folders are skipped. */
export function filesOfDataTransfer(data: DataTransfer | null): File[] {
  if (!data) return [];
  const items = Array.from(data.items ?? []).filter((item) => item.kind === 'file');
  const files =
    items.length > 0
      ? items.filter((item) => !item.webkitGetAsEntry?.()?.isDirectory).map((item) => item.getAsFile())
      : Array.from(data.files ?? []);
  return files.filter((f): f is File => f !== null);
}

/** The share of a file sent, in whole percent: 0 for an empty total. */
export function uploadPercent(sent: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.floor((sent / total) * 100)));
}
