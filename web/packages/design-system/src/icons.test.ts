import { describe, expect, it } from 'vitest';
import { getIconSvg, icons, type IconName, type IconRenderOptions } from './icons';

function parse(svg: string): SVGSVGElement {
  const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
  expect(doc.querySelector('parsererror')).toBeNull();
  return doc.documentElement as unknown as SVGSVGElement;
}

function openingTag(svg: string): string {
  return svg.slice(0, svg.indexOf('>') + 1);
}

describe('getIconSvg', () => {
  it.each<[string, IconName, IconRenderOptions | undefined, string, string]>([
    [
      'defaults',
      'Search',
      undefined,
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">',
      '',
    ],
    [
      'size as text',
      'Clipboard',
      { size: '1.5em' },
      '<svg xmlns="http://www.w3.org/2000/svg" width="1.5em" height="1.5em" viewBox="0 0 24 24" aria-hidden="true">',
      '',
    ],
    [
      'size as number with a class',
      'Sparkles',
      { size: 36, className: 'empty-icon big' },
      '<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 24 24" class="empty-icon big" aria-hidden="true">',
      '',
    ],
    [
      'title escaped in the label and in the title element',
      'Pin',
      { title: 'Tom & "Jerry" <b>' },
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" role="img" aria-label="Tom &amp; &quot;Jerry&quot; &lt;b&gt;">',
      '<title>Tom &amp; "Jerry" &lt;b&gt;</title>',
    ],
    [
      'title wins over ariaHidden',
      'Trash',
      { title: 'Delete', ariaHidden: true },
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" role="img" aria-label="Delete">',
      '<title>Delete</title>',
    ],
    [
      'ariaHidden false without a title',
      'Add',
      { ariaHidden: false },
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">',
      '',
    ],
    [
      'empty title and class count as absent',
      'X',
      { title: '', className: '' },
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">',
      '',
    ],
    [
      'attribute text is escaped, ampersand first',
      'Check',
      { size: '1"&amp;', className: 'a"b<c>' },
      '<svg xmlns="http://www.w3.org/2000/svg" width="1&quot;&amp;amp;" height="1&quot;&amp;amp;" viewBox="0 0 24 24" class="a&quot;b&lt;c&gt;" aria-hidden="true">',
      '',
    ],
  ])('%s', (_case, name, options, expectedTag, expectedTitle) => {
    const svg = getIconSvg(name, options);
    expect(openingTag(svg)).toBe(expectedTag);
    const afterTag = svg.slice(expectedTag.length);
    expect(afterTag.startsWith(expectedTitle)).toBe(true);
    if (!expectedTitle) expect(afterTag.startsWith('<title')).toBe(false);
    expect(svg.endsWith('</svg>')).toBe(true);
    // The result must stay well-formed whatever the options held.
    parse(svg);
  });
});

describe('icon table', () => {
  it('holds every icon pre-rendered with the defaults, each a stroked 24-unit outline', () => {
    const names = Object.keys(icons) as IconName[];
    expect(names).toHaveLength(24);
    expect(Object.isFrozen(icons)).toBe(true);
    for (const name of names) {
      expect(icons[name], name).toBe(getIconSvg(name));
      const svg = parse(icons[name]);
      expect(svg.getAttribute('viewBox'), name).toBe('0 0 24 24');
      const group = svg.querySelector('g');
      expect(
        [group?.getAttribute('fill'), group?.getAttribute('stroke'), group?.getAttribute('stroke-width')],
        name,
      ).toEqual(['none', 'currentColor', '2']);
      expect(group?.children.length, name).toBeGreaterThan(0);
    }
  });
});
