// The interface's pictograms as SVG text: single-colour outlines in the current
// text colour, so they follow the theme.
import { brandIcon } from './tokens';

export type IconName =
  | 'Clipboard'
  | 'ClipboardPaste'
  | 'Sparkles'
  | 'Zap'
  | 'Add'
  | 'Plus'
  | 'Minus'
  | 'X'
  | 'Check'
  | 'ChevronLeft'
  | 'Search'
  | 'Trash'
  | 'Pin'
  | 'Loader2'
  | 'ArrowUpToLine'
  | 'User'
  | 'Sun'
  | 'Moon'
  | 'Target'
  | 'Keyboard'
  | 'Palette'
  | 'Bot'
  | 'Power'
  | 'EyeOff';

export interface IconRenderOptions {
  size?: number | string;
  className?: string;
  title?: string;
  ariaHidden?: boolean;
}

interface IconDefinition {
  viewBox: string;
  body: string;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
const VIEW_BOX = '0 0 24 24';
const ROUND = ' stroke-linecap="round" stroke-linejoin="round"';

// Every icon shares one stroke style; `extra` adds caps and joins where the drawing needs them.
function outline(shapes: string, extra = '', strokeWidth: number = 2): IconDefinition {
  return {
    viewBox: VIEW_BOX,
    body: `<g fill="none" stroke="currentColor" stroke-width="${strokeWidth}"${extra}>${shapes}</g>`,
  };
}

function path(d: string): string {
  return `<path d="${d}"/>`;
}

const clipboard = outline(path(brandIcon.path), '', brandIcon.strokeWidth);
const bolt = outline(path('M4 14h6l-3 9h2L20 9h-6l4-8H7z'));

const DEFINITIONS: Readonly<Record<IconName, IconDefinition>> = {
  Clipboard: clipboard,
  ClipboardPaste: clipboard,
  Sparkles: bolt,
  Zap: bolt,
  Add: outline(path('M12 22V2M2 12h20')),
  Plus: outline(path('M12 18V6m-6 6h12')),
  Minus: outline(path('M2 12h20')),
  X: outline(path('m3 3l18 18M3 21L21 3')),
  Check: outline(path('m2 14l7 6L22 4')),
  ChevronLeft: outline(path('m15 6l-6 6l6 6')),
  Search: outline(path('m15 15l7 7zm-5.5 2a7.5 7.5 0 1 0 0-15a7.5 7.5 0 0 0 0 15Z')),
  Trash: outline(path('M4 5h16v18H4zM1 5h22M9 1h6v4H9zm0 0h6v4H9zm6 8v10M9 9v10')),
  Pin: outline(path('m16 3l-6 6s-4-1-7 2l10 10c3-3 2-7 2-7l6-6zM1 23l7-7m6-15l9 9')),
  Loader2: outline(path('M20 8c-1.403-2.96-4.463-5-8-5a9 9 0 1 0 0 18a9 9 0 0 0 9-9m0-9v6h-6')),
  ArrowUpToLine: outline(path('M16 4H4v12')),
  User: outline('<circle cx="12" cy="7" r="4"/>' + path('M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2'), ROUND),
  Sun: outline(
    '<circle cx="12" cy="12" r="5"/>' +
      path(
        'M20 12h2.5M17.66 17.66l1.76 1.76M12 20v2.5M6.34 17.66l-1.76 1.76' +
          'M4 12H1.5M6.34 6.34L4.58 4.58M12 4V1.5M17.66 6.34l1.76-1.76',
      ),
    ROUND,
  ),
  // Outer disc of radius 9 with a radius-7 bite taken from the top right.
  Moon: outline(path('M20.98 12.57A9 9 0 1 1 11.43 3.02A7 7 0 0 0 20.98 12.57Z'), ' stroke-linejoin="round"'),
  Target: outline('<circle cx="12" cy="12" r="11"/><circle cx="12" cy="12" r="6"/><circle cx="12" cy="12" r="1"/>'),
  Keyboard: outline(
    path('M2 5h20v14H2z') + path('M5 9h2M9 9h2M13 9h2M17 9h2M5 12.5h2M9 12.5h2M13 12.5h2M17 12.5h2M7 16h10'),
  ),
  // A pot with a bail handle; paint runs down from the rim.
  Palette: outline(path('M4 9h16v11a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2zM6 9a6 6 0 0 1 12 0M8 9v5M12 9v3M16 9v6'), ROUND),
  Bot: outline(path('M3 8h18v13H3zM12 8V4') + '<circle cx="12" cy="3" r="1"/>' + path('M9 13v2M15 13v2')),
  Power: outline(path('M16 4c3.364 1.43 6 4.99 6 9c0 5.6-4.473 10-10 10S2 18.6 2 13c0-4.01 2.636-7.57 6-9m4-3v10')),
  EyeOff: outline(path('M3 12h3c.5 2.5 3.273 5 6 5s5.5-2.5 6-5h3m-9 5v3m-4.5-4.5l-2 2m11-2l2 2')),
};

function escapeAttribute(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function escapeText(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function getIconSvg(name: IconName, options: IconRenderOptions = {}): string {
  const definition = DEFINITIONS[name];
  if (!definition) throw new Error(`Unknown icon: ${String(name)}`);

  const size = escapeAttribute(String(options.size ?? 24));
  const attributes = [`xmlns="${SVG_NS}"`, `width="${size}"`, `height="${size}"`, `viewBox="${definition.viewBox}"`];
  if (options.className) attributes.push(`class="${escapeAttribute(options.className)}"`);

  const title = options.title;
  if (title) {
    attributes.push('role="img"', `aria-label="${escapeAttribute(title)}"`);
  } else if (options.ariaHidden !== false) {
    attributes.push('aria-hidden="true"');
  }

  const titleElement = title ? `<title>${escapeText(title)}</title>` : '';
  return `<svg ${attributes.join(' ')}>${titleElement}${definition.body}</svg>`;
}

const ICON_NAMES = Object.freeze(Object.keys(DEFINITIONS) as IconName[]);

// Rendered once with the defaults (24 x 24, hidden from assistive technology).
export const icons: Readonly<Record<IconName, string>> = Object.freeze(
  Object.fromEntries(ICON_NAMES.map((name) => [name, getIconSvg(name)])) as Record<IconName, string>,
);
