/** Every dropped path goes to the import: the back end, not the file name, judges what it can read. */
export function importablePaths(paths: readonly string[]): string[] {
  return paths.filter((path) => typeof path === 'string' && path !== '');
}

/** The last part of a folder's path: "/media/talks/" -> "talks". */
export function folderName(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** A physical position lies in the box when it, or it divided by the pixel ratio, does (edges included). */
export function dropInside(position: { x: number; y: number }, box: Box, ratio: number): boolean {
  const r = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  const within = (x: number, y: number) => x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
  return within(position.x, position.y) || within(position.x / r, position.y / r);
}

/** Local paths of files dropped on the page; folders and files without a path are skipped. */
export function pathsOfDataTransfer(data: DataTransfer | null): string[] {
  if (!data) return [];
  const pathOf = (file: File | null) => {
    const path = (file as (File & { path?: unknown }) | null)?.path;
    return typeof path === 'string' && path !== '' ? path : null;
  };
  const items = Array.from(data.items ?? []).filter((item) => item.kind === 'file');
  const files =
    items.length > 0
      ? items.filter((item) => !item.webkitGetAsEntry?.()?.isDirectory).map((item) => item.getAsFile())
      : Array.from(data.files ?? []);
  return files.map(pathOf).filter((p): p is string => p !== null);
}

export function carriesFiles(data: DataTransfer | null): boolean {
  return !!data && Array.from(data.types ?? []).includes('Files');
}
