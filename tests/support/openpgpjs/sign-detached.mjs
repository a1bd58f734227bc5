// sign-detached.mjs SECRET PASSPHRASE DATA OUT
// A detached binary signature over the file DATA by the binary secret key SECRET, unlocked with
// PASSPHRASE ('-': not protected), written to OUT. A version 5 key makes a version 5 signature.
import { openpgp, passphraseArg, readBytes, run, writeBytes } from './peer.mjs';

run('sign-detached.mjs SECRET PASSPHRASE DATA OUT', 4, async (secret, pass, data, out) => {
  let key = await openpgp.readPrivateKey({ binaryKey: readBytes(secret) });
  const passphrase = passphraseArg(pass);
  if (passphrase !== undefined) {
    key = await openpgp.decryptKey({ privateKey: key, passphrase });
  }
  const message = await openpgp.createMessage({ binary: readBytes(data) });
  const signature = await openpgp.sign({ message, signingKeys: key, detached: true, format: 'binary' });
  writeBytes(out, signature);
});
