// Text made safe as HTML element content (not for attribute values: quotes stay as they are).

export function escapeHtml(text: string): string {
  const element = document.createElement('div');
  element.textContent = text;
  return element.innerHTML;
}
