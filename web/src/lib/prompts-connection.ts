// What the dispatcher needs from the Smart Paste prompts: their action handler (offered every
// action first), the default-prompts import and the prompt list for bulk deletes. The prompts
// modules hand it over at start-up; until then prompt actions are simply not handled.

export interface PromptActionHandler {
  initialize(): void;
  /** True when the action was a prompt action and has been carried out. */
  handleAction(action: string, element: HTMLElement): Promise<boolean>;
}

export interface PromptsConnection {
  readonly actionHandler: PromptActionHandler;
  importDefaultPrompts(): void | Promise<void>;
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
