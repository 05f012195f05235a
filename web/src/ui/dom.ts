// A small element factory and the status marks of list rows.
import { setTooltip } from '../lib/tooltip-text';

export interface ElementOptions {
  readonly className?: string;
  readonly id?: string;
  readonly tabIndex?: number;
  readonly role?: string;
  /** The tooltip, which the page draws (never a title, which the toolkit would draw). */
  readonly tooltip?: string;
  readonly dataset?: Readonly<Record<string, string | number | undefined | null>>;
}

export type Child = string | Node | null | undefined | false;

export function createElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  options: ElementOptions = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  if (options.className) element.className = options.className;
  if (options.id) element.id = options.id;
  if (options.role) element.setAttribute('role', options.role);
  if (options.tooltip) setTooltip(element, options.tooltip);
  if (options.tabIndex !== undefined) element.tabIndex = options.tabIndex;
  for (const [name, value] of Object.entries(options.dataset ?? {})) {
    if (value !== undefined && value !== null) element.dataset[name] = String(value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    element.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return element;
}

/** A row mark: an image-role element labelled with the text, holding the icon. */
export function createStatusMark(text: string, title: string, icon: Child): HTMLDivElement {
  const mark = createElement(
    'div',
    { className: 'entry-status-mark', role: 'img' },
    createElement('div', { className: 'entry-status-watermark' }, icon),
  );
  mark.setAttribute('aria-label', text);
  setTooltip(mark, title);
  return mark;
}

export function createStatusGutter(marks: readonly Node[], side: 'left' | 'right' = 'left'): HTMLDivElement {
  return createElement('div', { className: `entry-status-gutter entry-status-gutter--${side}` }, ...marks);
}
