// Every command the page may send the host, once: its name, its arguments and the answer the page
// relies on, checked when it arrives. The program's own commands are the host's whole dispatcher
// table; the platform commands (`plugin:…`) are the ones the page calls, each within its grant
// (the few that only mobile hosts serve are marked so).
// `invoke` takes only these names, so a misspelt command or a wrong argument fails the type check,
// and an answer of another shape fails as a HostError instead of travelling on unchecked.
import * as shape from './answer-shape';
import { HostError, invoke as send, type HostEventTarget, type InvokeOptions } from './host-runtime';

interface Command<Args, Answer> {
  readonly answer: shape.Shape<Answer>;
  /** Served by mobile hosts only; the page never sends it here. */
  readonly mobileOnly?: true;
  /** Carries the arguments' type only. */
  readonly args?: Args;
}

type NoArgs = Record<string, never>;

const command = <Args = NoArgs, Answer = unknown>(answer: shape.Shape<Answer>): Command<Args, Answer> => ({ answer });

/** A command whose success is all the page reads of its answer (the host answers null). */
const done = <Args = NoArgs>(): Command<Args, unknown> => command<Args, unknown>(shape.unknown());

const mobileOnly = <Args, Answer>(spec: Command<Args, Answer>): Command<Args, Answer> => ({
  ...spec,
  mobileOnly: true,
});

const storeSetAsides = shape.object({
  folder: shape.string(),
  files: shape.array(shape.object({ file: shape.string(), movedTo: shape.string(), reason: shape.string() })),
});

const updateMetadata = shape.object({
  rid: shape.number(),
  version: shape.string(),
  currentVersion: shape.optional(shape.string()),
  date: shape.optional(shape.string()),
  body: shape.optional(shape.string()),
});

/** The answer to a clipboard image read with `form: 'capture'`; `clipboardImageFromCapture` checks the rest. */
export const captureAnswer = shape.looseObject({
  width: shape.number(),
  height: shape.number(),
  digest: shape.optional(shape.string()),
  thumbnail: shape.optional(shape.string()),
  thumbnailLength: shape.optional(shape.number()),
  originalLength: shape.optional(shape.number()),
  originalParts: shape.optional(shape.number()),
  original: shape.optional(shape.string()),
  error: shape.optional(shape.string()),
});
export type CaptureAnswer = shape.Infer<typeof captureAnswer>;

type ReadImageArgs =
  | NoArgs
  | { form: 'capture' }
  | { form: 'original'; ticket: string; part: number }
  | { form: 'release'; ticket: string }
  | { form: 'retain'; tickets: string[]; upTo: number };

type DialogKind = 'info' | 'warning' | 'error';

const notificationPermission = shape.enumOf(['granted', 'denied', 'default', 'prompt', 'prompt-with-rationale']);

export const hostCommands = {
  // ---- The program's own commands (the host's dispatcher table)
  show_app: done(),
  hide_app: done(),
  exit_app: done(),
  hide_and_paste: done(),
  set_stay_on_top: done<{ enabled: boolean }>(),
  set_dock_icon_visibility: done<{ hidden: boolean }>(),
  update_tray_language: done<{ language: string }>(),
  set_polling_interval: done<{ intervalMs: number }>(),
  /** The PNG is the request's bytes; true when the file was written, false when the dialog was cancelled. */
  save_png_image_file: command<{ defaultFilename: string }, boolean>(shape.boolean()),
  check_accessibility_permissions: done(),
  request_accessibility_permissions: done(),
  handle_tray_toggle_window: done(),
  tray_clear_history: done(),
  tray_quit_app: done(),
  take_pending_deep_links: command<NoArgs, string[] | null>(shape.nullable(shape.array(shape.string()))),
  take_store_set_asides: command(storeSetAsides),
  open_auth_session: command<{ url: string; callbackScheme: string }, string>(shape.string()),
  native_sign_in_with_apple: command<NoArgs, string>(shape.string()),

  // ---- Platform commands
  // Null when the version is unknown; the page says so.
  'plugin:app|version': command<NoArgs, string | null>(shape.nullable(shape.string())),
  'plugin:os|hostname': command<NoArgs, string | null>(shape.nullable(shape.string())),
  'plugin:autostart|is_enabled': command<NoArgs, boolean | null>(shape.nullable(shape.boolean())),
  'plugin:autostart|enable': done(),
  'plugin:autostart|disable': done(),
  'plugin:clipboard-manager|read_text': command<NoArgs, string>(shape.string()),
  'plugin:clipboard-manager|write_text': done<{ text: string }>(),
  /** The PNG is the request's bytes. */
  /** The PNG bytes as the request body, or a kept capture's `ticket`. */
  'plugin:clipboard-manager|write_image': done<NoArgs | { ticket: string }>(),
  /**
   * Without a form: the pixels as bytes (or null); `capture`: a `CaptureAnswer`; `original`: one
   * part of the full-size data URL; `release` and `retain`: nothing. The caller reads the form it asked for.
   */
  'plugin:clipboard-manager|read_image': command<ReadImageArgs, unknown>(shape.unknown()),
  'plugin:opener|open_url': done<{ url: string }>(),
  'plugin:dialog|ask': command<
    {
      message: string;
      title?: string;
      kind?: DialogKind;
      okLabel: string;
      cancelLabel: string;
      cancelByDefault?: boolean;
    },
    boolean | null
  >(shape.nullable(shape.boolean())),
  'plugin:dialog|message': done<{
    message: string;
    title?: string;
    kind?: DialogKind;
    okLabel: string;
    group?: string;
  }>(),
  'plugin:deep-link|get_current': command<NoArgs, string[] | null>(shape.nullable(shape.array(shape.string()))),
  'plugin:notification|is_permission_granted': mobileOnly(command<NoArgs, boolean>(shape.boolean())),
  'plugin:notification|request_permission': mobileOnly(command(notificationPermission)),
  'plugin:notification|notify': mobileOnly(done<{ options: { title: string; body?: string } }>()),
  /** The sign-in client's storage: its session and code verifier, in the desktop's keyring. */
  'plugin:keyring|get': command<{ key: string }, string | null>(shape.nullable(shape.string())),
  'plugin:keyring|set': done<{ key: string; value: string }>(),
  'plugin:keyring|delete': done<{ key: string }>(),
  'plugin:store|load': command<{ path: string }, number>(shape.number()),
  'plugin:store|get': command<{ rid: number; key: string }, [unknown, boolean]>(
    shape.tuple([shape.unknown(), shape.boolean()]),
  ),
  'plugin:store|set': done<{ rid: number; key: string; value: unknown }>(),
  'plugin:store|delete': command<{ rid: number; key: string }, boolean | null>(shape.nullable(shape.boolean())),
  'plugin:store|save': done<{ rid: number }>(),
  'plugin:updater|check': command<NoArgs, shape.Infer<typeof updateMetadata> | null>(shape.nullable(updateMetadata)),
  'plugin:updater|download_and_install': done<{ rid: number; onEvent: number }>(),
  'plugin:window|is_visible': command<{ label: string }, boolean>(shape.boolean()),
  'plugin:window|is_focused': command<{ label: string }, boolean>(shape.boolean()),
  'plugin:window|set_focus': done<{ label: string }>(),
  'plugin:window|minimize': done<{ label: string }>(),
  'plugin:window|toggle_maximize': done<{ label: string }>(),
  'plugin:window|close': done<{ label: string }>(),
  'plugin:window|start_dragging': done<{ label: string }>(),
  'plugin:log|log': done<{ level: number; message: string; location?: string }>(),
  'plugin:log|log_batch': done<{ records: { level: number; message: string; location?: string }[] }>(),
  'plugin:event|listen': command<{ event: string; target: HostEventTarget; handler: number }, number>(shape.number()),
  'plugin:event|unlisten': done<{ event: string; eventId: number }>(),
  'plugin:event|emit': done<{ event: string; payload?: unknown }>(),
};

export type HostCommandName = keyof typeof hostCommands;
export type HostCommandArgs<K extends HostCommandName> =
  (typeof hostCommands)[K] extends Command<infer A, infer _R> ? A : never;
export type HostCommandAnswer<K extends HostCommandName> =
  (typeof hostCommands)[K] extends Command<infer _A, infer R> ? R : never;

// Commands without arguments take none; the others require theirs.
type Rest<K extends HostCommandName> =
  NoArgs extends HostCommandArgs<K>
    ? [args?: HostCommandArgs<K>, options?: InvokeOptions]
    : [args: HostCommandArgs<K>, options?: InvokeOptions];

/** Sends a command of the contract and answers its checked answer; rejects with a HostError. */
export async function invoke<K extends HostCommandName>(
  name: K,
  ...[args, options]: Rest<K>
): Promise<HostCommandAnswer<K>> {
  const raw = await send(name, args ?? {}, options);
  const checked = hostCommands[name].answer.safeParse(raw);
  if (!checked.success) {
    throw new HostError(`The answer to ${name} is not what the page expects: ${shape.describeIssues(checked.issues)}`);
  }
  return checked.data as HostCommandAnswer<K>;
}
