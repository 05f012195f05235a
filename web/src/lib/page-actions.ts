// The page's own actions. An element asks for one by its data-action attribute; the features that
// carry actions out register their handlers here by name, and the document dispatcher reads the
// attribute once, checks it is a known name and runs it. An action may have several handlers (the
// action sheet toggles a prompt row or a clipboard row): they are offered it in the order they were
// registered until one takes it.
import { Actions, type ActionName } from '../constants';
import { toDisposable, type Disposable } from './disposables';

export type { ActionName };

/** Carries out an action for the element that asked for it; false leaves it to the next handler. */
export type ActionHandler = (element: HTMLElement) => boolean | Promise<boolean>;

/** A feature's handlers, by the action each carries out. */
export type ActionHandlers = { readonly [A in ActionName]?: ActionHandler };

const ACTION_NAMES: ReadonlySet<string> = new Set(Object.values(Actions));

/** The action an attribute value names, or undefined when it names none. */
export function toActionName(value: string | null | undefined): ActionName | undefined {
  return value != null && ACTION_NAMES.has(value) ? (value as ActionName) : undefined;
}

export class ActionRegistry {
  private readonly handlers = new Map<ActionName, ActionHandler[]>();

  /** Adds a feature's handlers after those already registered; the disposable takes them out again. */
  register(handlers: ActionHandlers): Disposable {
    const added: [ActionName, ActionHandler][] = [];
    for (const action of Object.keys(handlers) as ActionName[]) {
      const handler = handlers[action];
      if (!handler) continue;
      const list = this.handlers.get(action) ?? [];
      list.push(handler);
      this.handlers.set(action, list);
      added.push([action, handler]);
    }
    return toDisposable(() => {
      for (const [action, handler] of added) {
        const list = this.handlers.get(action);
        const index = list?.indexOf(handler) ?? -1;
        if (list && index >= 0) list.splice(index, 1);
      }
    });
  }

  /** Offers the action to its handlers in turn; true once one has taken it. */
  async run(action: ActionName, element: HTMLElement): Promise<boolean> {
    for (const handler of [...(this.handlers.get(action) ?? [])]) {
      if (await handler(element)) return true;
    }
    return false;
  }
}
