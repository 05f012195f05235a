// The keyboard focus on list rows.

/** Focuses the row with its focus ring shown, and brings it into view. */
export function focusRow(row: HTMLElement): void {
  // The ring shows however the focus came (a script's focus after a click would otherwise hide it).
  row.focus({ preventScroll: true, focusVisible: true } as FocusOptions);
  scrollRowIntoView(row);
}

export function scrollRowIntoView(row: HTMLElement): void {
  row.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
}
