// encrypt-to-key.mjs PUBLICKEY DATA OUT
// Encrypts the file DATA to the binary public key PUBLICKEY with a session key that OpenPGP.js
// makes (AES-256, integrity-protected CFB data). Writes the binary message to OUT and replies with
// the session key ({data (hex), algorithm}).
import { openpgp, hex, readBytes, reply, run, writeBytes } from './peer.mjs';

run('encrypt-to-key.mjs PUBLICKEY DATA OUT', 3, async (keyFile, data, out) => {
  const key = await openpgp.readKey({ binaryKey: readBytes(keyFile) });
  const sessionKey = await openpgp.generateSessionKey({
    encryptionKeys: key,
    config: { preferredSymmetricAlgorithm: openpgp.enums.symmetric.aes256 },
  });
  const message = await openpgp.createMessage({ binary: readBytes(data) });
  const encrypted = await openpgp.encrypt({
    message,
    encryptionKeys: key,
    sessionKey,
    format: 'binary',
  });
  writeBytes(out, encrypted);
  reply({ data: hex(sessionKey.data), algorithm: sessionKey.algorithm });
});
