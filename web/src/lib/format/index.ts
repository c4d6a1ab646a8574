export { formatClock, formatClockPadded } from './time';
export { speakerChipStyle, speakerHue } from './speaker';
export { renameSelection } from './rename';
export { formatModelSize } from './modelSize';
