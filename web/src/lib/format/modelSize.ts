const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

// formatModelSize(1_610_612_736) -> "1.5 GB"; formatModelSize(77_774_451) -> "74 MB".
export function formatModelSize(bytes: number): string {
  const gib = bytes / GIB;
  if (gib >= 1) return `${gib.toFixed(1)} GB`;
  return `${Math.round(bytes / MIB)} MB`;
}
