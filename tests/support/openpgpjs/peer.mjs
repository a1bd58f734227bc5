// What the driver scripts share: OpenPGP.js loaded from the prefix that the setup script installs
// it into (QEL_OPENPGPJS_PREFIX, holding node_modules/openpgp), file access, hex, and a reply of
// one JSON line on standard output. Any failure ends the script with status 1 and its message on
// standard error, so that the calling test sees it.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';

const prefix = process.env.QEL_OPENPGPJS_PREFIX;
if (!prefix) {
  process.stderr.write('QEL_OPENPGPJS_PREFIX is not set\n');
  process.exit(1);
}

export const openpgp = createRequire(`${prefix}/package.json`)('openpgp');

export const readBytes = (path) => new Uint8Array(readFileSync(path));
export const writeBytes = (path, data) => writeFileSync(path, data);
export const hex = (data) => Buffer.from(data).toString('hex');
export const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
// '-' stands for no passphrase.
export const passphraseArg = (arg) => (arg === '-' ? undefined : arg);

export function reply(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

// Runs `main` with the command-line arguments after the script name; `count` of them are needed.
export function run(usage, count, main) {
  const args = process.argv.slice(2);
  if (args.length !== count) {
    process.stderr.write(`usage: ${usage}\n`);
    process.exit(2);
  }
  main(...args).catch((err) => {
    process.stderr.write(`${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  });
}

// Fingerprints (hex) of a key and its subkeys, primary first.
export function fingerprints(key) {
  return [key.getFingerprint(), ...key.getSubkeys().map((sub) => sub.getFingerprint())];
}
