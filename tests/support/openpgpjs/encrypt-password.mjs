// encrypt-password.mjs DATA PASSWORD SESSIONKEY CIPHER AEAD OUT
// Encrypts the file DATA for PASSWORD with the given session key (hex) of CIPHER ('aes128',
// 'aes256', ...) in AEAD mode AEAD ('eax' or 'ocb'), as OpenPGP.js does with config.aeadProtect:
// a version 5 password packet and AEAD-encrypted data. Writes the binary message to OUT.
import { openpgp, readBytes, run, unhex, writeBytes } from './peer.mjs';

run('encrypt-password.mjs DATA PASSWORD SESSIONKEY CIPHER AEAD OUT', 6,
  async (data, password, sessionKey, cipher, aead, out) => {
    const config = { aeadProtect: true, preferredAEADAlgorithm: openpgp.enums.aead[aead] };
    const message = await openpgp.createMessage({ binary: readBytes(data) });
    const encrypted = await openpgp.encrypt({
      message,
      passwords: [password],
      sessionKey: { data: unhex(sessionKey), algorithm: cipher, aeadAlgorithm: aead },
      format: 'binary',
      config,
    });
    writeBytes(out, encrypted);
  });
