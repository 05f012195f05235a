// Element look-ups that check the element's kind, so callers get the right type or null.

type TagName = keyof HTMLElementTagNameMap;

function isTag<K extends TagName>(element: Element | null, tag: K): element is HTMLElementTagNameMap[K] {
  return element !== null && element.tagName.toLowerCase() === tag;
}

/** The element with that id when it is of that tag, else null. */
export function queryById<K extends TagName>(id: string, tag: K): HTMLElementTagNameMap[K] | null {
  const element = document.getElementById(id);
  return isTag(element, tag) ? element : null;
}

/** The first element inside the parent matching `<tag><selector>` (for example button[data-x]), else null. */
export function queryChild<K extends TagName>(
  parent: ParentNode,
  selector: string,
  tag: K,
): HTMLElementTagNameMap[K] | null {
  const element = parent.querySelector(`${tag}${selector}`);
  return isTag(element, tag) ? element : null;
}
