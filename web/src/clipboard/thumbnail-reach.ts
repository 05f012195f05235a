// A thumbnail holds its picture in the engine (the encoded bytes, and once drawn the decoded
// pixels) for as long as its image has a source, however far its row is from the viewport: a
// history of screenshots kept every one of them. Images far out of view let go of their source and
// take it back before they scroll into view. An image row's height does not depend on its picture,
// so nothing moves when one comes or goes.

/** How far beyond the visible part of the list thumbnails keep their pictures. */
const REACH_PX = 800;

const sources = new WeakMap<HTMLImageElement, string>();
const watched = new WeakMap<HTMLImageElement, IntersectionObserver>();
/** One observer per scrolling element, which is the root its margin widens. */
const observers = new WeakMap<Element, IntersectionObserver>();

function scrollerOf(element: HTMLElement): Element | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay') return node;
  }
  return null;
}

function onReach(records: IntersectionObserverEntry[]): void {
  for (const record of records) {
    const image = record.target as HTMLImageElement;
    const source = sources.get(image);
    if (source === undefined) continue;
    if (record.isIntersecting) {
      if (image.getAttribute('src') !== source) image.src = source;
    } else if (image.hasAttribute('src')) {
      image.removeAttribute('src');
    }
  }
}

function observerFor(root: Element | null): IntersectionObserver {
  const key = root ?? document.documentElement;
  let observer = observers.get(key);
  if (!observer) {
    observer = new IntersectionObserver(onReach, { root, rootMargin: `${REACH_PX}px 0px` });
    observers.set(key, observer);
  }
  return observer;
}

/** Gives a thumbnail its picture; the picture goes and comes back with the row's distance to the view. */
export function showThumbnail(image: HTMLImageElement, source: string): void {
  sources.set(image, source);
  image.src = source;
}

/** Starts watching thumbnails that came into the list. */
export function watchThumbnails(container: HTMLElement, images: readonly HTMLImageElement[]): void {
  if (typeof IntersectionObserver === 'undefined') return;
  let observer: IntersectionObserver | undefined;
  for (const image of images) {
    if (watched.has(image) || !sources.has(image)) continue;
    observer ??= observerFor(scrollerOf(container));
    watched.set(image, observer);
    observer.observe(image);
  }
}

/** A thumbnail whose row left the list: it lets go of its picture at once and is no longer watched. */
export function forgetThumbnail(image: HTMLImageElement): void {
  image.removeAttribute('src');
  watched.get(image)?.unobserve(image);
  watched.delete(image);
}
