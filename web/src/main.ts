import { invoke, isInApp } from './lib/host-runtime';

async function start(): Promise<void> {
  const app = document.getElementById('app');
  if (!app) return;
  const version = isInApp() ? await invoke<string>('plugin:app|version') : 'browser';
  app.textContent = `Quillory ${version}`;
  document.documentElement.dataset.ready = 'true';
}

void start();
