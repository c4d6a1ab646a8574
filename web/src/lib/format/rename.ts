// renameSelection("talk.final.mp3") -> [0, 10]: the name without its extension, or all of it
// when its only dot is the first character or it has none.
export function renameSelection(name: string): [number, number] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [0, dot] : [0, name.length];
}
