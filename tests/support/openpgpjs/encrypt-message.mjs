// encrypt-message.mjs DATA OUT OPTIONS
// Encrypts the file DATA as OpenPGP.js does, with OPTIONS a JSON object:
//   aead: 'eax', 'ocb' or null (integrity-protected CFB data); chunk: the AEAD chunk size octet;
//   skesk: 4 or 5, the version of the password packets (5 is config.aeadProtect);
//   cipher: 'aes128', 'aes192' or 'aes256'; passwords: [text]; recipients: [binary public key
//   files]; signers: [unprotected binary secret key files]; hash: the preferred hash name
//   ('sha256', ...); compression: 'zip', 'zlib' or null; armor: bool;
//   filename and date (seconds) of the literal packet; wildcard: bool, hidden recipients (key
//   IDs of zeros). Signatures are made now.
// The session key is made here, so that the data mode and the password packets' version are
// chosen apart. Writes the message to OUT and replies with the session key ({data (hex),
// algorithm, aeadAlgorithm}).
import { openpgp, hex, readBytes, reply, run, writeBytes } from './peer.mjs';
import { randomBytes } from 'node:crypto';

const keySizes = { aes128: 16, aes192: 24, aes256: 32 };

run('encrypt-message.mjs DATA OUT OPTIONS', 3, async (data, out, optionsText) => {
  const o = JSON.parse(optionsText);
  const config = {
    aeadProtect: o.skesk === 5,
    aeadChunkSizeByte: o.chunk ?? 12,
    preferredHashAlgorithm: openpgp.enums.hash[o.hash ?? 'sha256'],
    preferredCompressionAlgorithm: openpgp.enums.compression[o.compression ?? 'uncompressed'],
  };
  if (o.aead) {
    config.preferredAEADAlgorithm = openpgp.enums.aead[o.aead];
  }
  const encryptionKeys = [];
  for (const f of o.recipients ?? []) {
    encryptionKeys.push(await openpgp.readKey({ binaryKey: readBytes(f) }));
  }
  const signingKeys = [];
  for (const f of o.signers ?? []) {
    signingKeys.push(await openpgp.readPrivateKey({ binaryKey: readBytes(f) }));
  }
  const sessionKey = {
    data: new Uint8Array(randomBytes(keySizes[o.cipher])),
    algorithm: o.cipher,
  };
  if (o.aead) {
    sessionKey.aeadAlgorithm = o.aead;
  }
  const message = await openpgp.createMessage({
    binary: readBytes(data),
    filename: o.filename ?? '',
    date: new Date((o.date ?? 0) * 1000),
  });
  const options = {
    message,
    sessionKey,
    format: o.armor ? 'armored' : 'binary',
    config,
  };
  if (encryptionKeys.length) {
    options.encryptionKeys = encryptionKeys;
    options.wildcard = Boolean(o.wildcard);
  }
  if (o.passwords && o.passwords.length) {
    options.passwords = o.passwords;
  }
  if (signingKeys.length) {
    options.signingKeys = signingKeys;
  }
  writeBytes(out, await openpgp.encrypt(options));
  reply({ data: hex(sessionKey.data), algorithm: sessionKey.algorithm, aeadAlgorithm: o.aead ?? null });
});
