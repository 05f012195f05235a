// Values shared by the views, the dispatcher, the settings page and the settings store.

export const Views = {
  CLIPBOARD: 'clipboard',
  PROMPTS: 'prompts',
  SETTINGS: 'settings',
} as const;
export type ViewName = (typeof Views)[keyof typeof Views];

/** Values of the data-action attribute. */
export const Actions = {
  WRITE_TO_CLIPBOARD: 'write-to-clipboard',
  TOGGLE_ENTRY_DIALOG: 'toggle-entry-dialog',
  CLEAR_HISTORY: 'clear-history',
  COPY_TO_CLIPBOARD_ONLY: 'copy-to-clipboard-only',
  TOGGLE_PIN: 'toggle-pin',
  DELETE_ENTRY: 'delete-entry',
  SAVE_IMAGE_AS_FILE: 'save-image-as-file',
  EXECUTE_PROMPT: 'execute-prompt',
  ADD_PROMPT: 'add-prompt',
  EDIT_PROMPT: 'edit-prompt',
  DELETE_PROMPT: 'delete-prompt',
  IMPORT_DEFAULT_PROMPTS: 'import-default-prompts',
} as const;
export type ActionName = (typeof Actions)[keyof typeof Actions];

export const Theme = {
  SYSTEM: 'system',
  LIGHT: 'light',
  DARK: 'dark',
} as const;
export type ThemeValue = (typeof Theme)[keyof typeof Theme];

/** Ids of the settings page's controls. */
export const SettingTypes = {
  AUTOSTART: 'autostart',
  START_HIDDEN_ON_BOOT: 'start-hidden-on-boot',
  AUTOMATIC_UPDATES: 'automatic-updates',
  POLLING_INTERVAL: 'polling-interval',
  HIDE_ON_SELECT: 'hide-on-select',
  AUTO_PASTE_ON_SELECT: 'auto-paste-on-select',
  STAY_ON_TOP: 'stay-on-top',
  THEME_PREFERENCE: 'theme-preference',
  HIDE_DOCK_ICON: 'hide-dock-icon',
  CLOUD_SYNC: 'cloud-sync',
  TRANSPARENT_BACKGROUND: 'transparent-background',
} as const;
export type SettingType = (typeof SettingTypes)[keyof typeof SettingTypes];

export const Defaults = {
  POLLING_INTERVAL: 2000,
  HIDE_ON_SELECT: true,
  AUTO_PASTE_ON_SELECT: true,
  STAY_ON_TOP: true,
  THEME_PREFERENCE: Theme.SYSTEM,
  HIDE_DOCK_ICON: false,
  SYNC_ENABLED: true,
  TRANSPARENT_BACKGROUND: false,
  START_HIDDEN_ON_BOOT: false,
  AUTOMATIC_UPDATES: true,
} as const;

/** Polling interval bounds in milliseconds. */
export const Constraints = {
  MIN_POLLING_INTERVAL: 500,
  MAX_POLLING_INTERVAL: 50000,
} as const;
