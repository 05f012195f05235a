// Handles on the main window and on this page's webview window.
import type { EventCallback, ListenOptions, UnlistenFn } from '../host-runtime';
import { currentWindowLabel, invoke, listen, once as listenOnce } from './runtime';

/** Sent to a window when it gains (payload true) or loses (false) the keyboard focus. */
export const WINDOW_FOCUS_CHANGED_EVENT = 'window-focus-changed';
/** Sent to a window when it comes on the screen (payload true) or leaves it (false). */
export const WINDOW_VISIBILITY_CHANGED_EVENT = 'window-visibility-changed';

export class WindowHandle {
  constructor(readonly label: string) {}

  private target(): ListenOptions {
    return { target: { kind: 'WebviewWindow', label: this.label } };
  }

  isVisible(): Promise<boolean> {
    return invoke('plugin:window|is_visible', { label: this.label });
  }

  isFocused(): Promise<boolean> {
    return invoke('plugin:window|is_focused', { label: this.label });
  }

  async setFocus(): Promise<void> {
    await invoke('plugin:window|set_focus', { label: this.label });
  }

  async minimize(): Promise<void> {
    await invoke('plugin:window|minimize', { label: this.label });
  }

  async toggleMaximize(): Promise<void> {
    await invoke('plugin:window|toggle_maximize', { label: this.label });
  }

  /** Asks the window to close, as its title-bar close button would. */
  async close(): Promise<void> {
    await invoke('plugin:window|close', { label: this.label });
  }

  async startDragging(): Promise<void> {
    await invoke('plugin:window|start_dragging', { label: this.label });
  }

  /** Events for this window (and app-wide ones of the same name). */
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    return listen<T>(event, handler, this.target());
  }

  once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    return listenOnce<T>(event, handler, this.target());
  }

  onFocusChanged(handler: EventCallback<boolean>): Promise<UnlistenFn> {
    return this.listen<boolean>(WINDOW_FOCUS_CHANGED_EVENT, handler);
  }

  onVisibilityChanged(handler: EventCallback<boolean>): Promise<UnlistenFn> {
    return this.listen<boolean>(WINDOW_VISIBILITY_CHANGED_EVENT, handler);
  }
}

/** The main window. */
export function getCurrentWindow(): WindowHandle {
  return new WindowHandle(currentWindowLabel());
}

/** This page's webview window, for events addressed to it. */
export function getCurrentWebviewWindow(): WindowHandle {
  return new WindowHandle(currentWindowLabel());
}
