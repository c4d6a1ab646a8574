export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  /** On a drop: dropped folders that held no file (a folder's files come in `paths`). */
  emptyFolders?: string[];
  position?: { x: number; y: number };
}

/** The script bridge that the program's own window injects. */
export interface DesktopBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  convertFileSrc(path: string): string;
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __LEXARO_BRIDGE__?: DesktopBridge;
    __LEXARO_SHELL__?: string;
  }
}

export function desktopBridge(): DesktopBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__LEXARO_BRIDGE__;
}

export function isServiceShell(): boolean {
  return typeof window !== 'undefined' && window.__LEXARO_SHELL__ === 'service';
}

export function hasDesktopBridge(): boolean {
  return desktopBridge() != null;
}

export function isDesktop(): boolean {
  return hasDesktopBridge() && !isServiceShell();
}
