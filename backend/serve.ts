// Starts the stand-in for a person: `npm --prefix backend run serve [-- --port N --host 127.0.0.N --tls]`.
import { startBackend } from './kit.ts';

const args = process.argv.slice(2);
const value = (flag: string) => (args.includes(flag) ? args[args.indexOf(flag) + 1] : undefined);
const backend = await startBackend({
  port: Number(value('--port') ?? 54321),
  host: value('--host'),
  tls: args.includes('--tls'),
  log: (line) => console.log(line),
});
backend.setConsent({ decision: 'ask' });
console.log(`APP_SUPABASE_URL=${backend.url}`);
console.log(`APP_SUPABASE_ANON_KEY=${backend.anonKey}`);
if (backend.certificateFile) console.log(`certificate: ${backend.certificateFile}`);
console.log(`database: psql "${backend.databaseUrl}"`);
console.log('Ctrl+C stops it and throws the database away.');

const stop = () => {
  void backend.stop().then(() => process.exit(0));
};
process.once('SIGINT', stop);
process.once('SIGTERM', stop);
