export { default as ConfigDrawer, default as ConfigDialog } from './ConfigDrawer.svelte';
