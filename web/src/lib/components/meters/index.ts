export { default as LiveMeters } from './LiveMeters.svelte';
export { meterSnapshot, startMeterCapture, stopMeterCapture } from './capture';
export type { MeterSnapshot } from './meterState';
