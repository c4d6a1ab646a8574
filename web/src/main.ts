import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { initLocale } from './lib/i18n';
import { initTheme } from './lib/themes';

initTheme();
initLocale();

const app = mount(App, { target: document.getElementById('app')! });

export default app;
