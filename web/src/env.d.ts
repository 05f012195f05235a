// The page's build settings as config.ts lists them, the version and the development flag.
interface ImportMetaEnv extends Readonly<import('./config').BuildSettings> {
  readonly APP_VERSION: string;
  readonly QUILLORY_DEV: boolean;
}
interface ImportMeta {
  readonly env: ImportMetaEnv;
}
