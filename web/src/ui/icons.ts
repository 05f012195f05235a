// The icon set as the rendering code uses it: SVG text by name, and SVG elements made from it.
import { getIconSvg, icons, type IconName, type IconRenderOptions } from '../../packages/design-system/src/icons';

export { getIconSvg };
export type { IconName, IconRenderOptions };
export const Icons = icons;

/** Turns the SVG text of an icon (never user data) into an element. */
export function createIconElement(svg: string): SVGElement {
  const template = document.createElement('template');
  template.innerHTML = svg.trim();
  const node = template.content.firstChild;
  if (!(node instanceof SVGElement)) throw new Error('Invalid SVG string provided to createIconElement');
  return node;
}

const parsed = new Map<string, SVGElement>();

/** A fresh copy of an icon element, parsed once per SVG text: rows are drawn by the thousand. */
export function cloneIconElement(svg: string): SVGElement {
  let element = parsed.get(svg);
  if (!element) {
    element = createIconElement(svg);
    parsed.set(svg, element);
  }
  return element.cloneNode(true) as SVGElement;
}
