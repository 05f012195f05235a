// An element's tooltip text, which the page draws itself (src/ui/tooltip.ts).

export const TOOLTIP_ATTRIBUTE = 'data-tooltip';

/**
 * Gives the element a tooltip. The text also becomes its accessible description, as a `title`
 * would, unless it repeats the accessible name or the element has a description of its own.
 */
export function setTooltip(element: Element, text: string): void {
  const previous = element.getAttribute(TOOLTIP_ATTRIBUTE);
  const description = element.getAttribute('aria-description');
  element.setAttribute(TOOLTIP_ATTRIBUTE, text);
  if (description !== null && description !== previous) return;
  if (text === element.getAttribute('aria-label')) element.removeAttribute('aria-description');
  else element.setAttribute('aria-description', text);
}
