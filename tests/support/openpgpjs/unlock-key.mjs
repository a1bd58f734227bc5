// unlock-key.mjs SECRET PASSPHRASE OUT
// Reads the binary secret key SECRET, unlocks it with PASSPHRASE ('-': it is not protected) and
// writes it unprotected, as OpenPGP.js writes keys, to OUT. Replies with the fingerprints.
import { openpgp, passphraseArg, readBytes, reply, run, writeBytes, fingerprints } from './peer.mjs';

run('unlock-key.mjs SECRET PASSPHRASE OUT', 3, async (secret, pass, out) => {
  let key = await openpgp.readPrivateKey({ binaryKey: readBytes(secret) });
  const passphrase = passphraseArg(pass);
  if (passphrase !== undefined) {
    key = await openpgp.decryptKey({ privateKey: key, passphrase });
  }
  if (!key.isDecrypted()) {
    throw new Error('the key is still locked');
  }
  // Fails on secret values that do not match the public ones.
  await key.validate();
  writeBytes(out, key.write());
  reply({ fingerprints: fingerprints(key) });
});
