// What the row gestures need from the Smart Paste prompts: the prompt list for bulk deletes. The
// page's composition hands it to the dispatcher; a page without it has no prompts to delete.

export interface PromptsConnection {
  /** The prompts in store order. */
  getPrompts(): readonly { readonly id: string }[];
  deletePrompt(id: string): void | Promise<void>;
}
