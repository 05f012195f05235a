// What the row gestures need from the Smart Paste prompts: the prompt list for bulk deletes. The
// page's composition hands it over before start-up; until then there are no prompts to delete.

export interface PromptsConnection {
  /** The prompts in store order. */
  getPrompts(): readonly { readonly id: string }[];
  deletePrompt(id: string): void | Promise<void>;
}

let connection: PromptsConnection | undefined;

export function connectPrompts(prompts: PromptsConnection | undefined): void {
  connection = prompts;
}

export function getPromptsConnection(): PromptsConnection | undefined {
  return connection;
}
