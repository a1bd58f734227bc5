// generate-key.mjs DIR TYPE PASSPHRASE AEAD
// A version 5 key as OpenPGP.js makes it with config.v5Keys: TYPE 'ecc' is Ed25519 with a
// Curve25519 subkey, 'rsa' RSA 2048 with an RSA subkey; one user ID. PASSPHRASE ('-' for none)
// protects the secret keys, with AEAD protection when AEAD is 1 (config.aeadProtect). Writes
// DIR/secret.pgp and DIR/public.pgp (binary) and replies with the fingerprints and the protection
// byte of each secret key packet.
import { openpgp, passphraseArg, reply, run, writeBytes, fingerprints } from './peer.mjs';

run('generate-key.mjs DIR TYPE PASSPHRASE AEAD', 4, async (dir, type, pass, aead) => {
  const config = { v5Keys: true, aeadProtect: aead === '1' };
  const options = {
    type,
    userIDs: [{ name: 'Version Five', email: 'v5@qel.test' }],
    format: 'binary',
    config,
  };
  if (type === 'rsa') {
    options.rsaBits = 2048;
  }
  if (passphraseArg(pass) !== undefined) {
    options.passphrase = pass;
  }
  const { privateKey, publicKey } = await openpgp.generateKey(options);
  writeBytes(`${dir}/secret.pgp`, privateKey);
  writeBytes(`${dir}/public.pgp`, publicKey);
  const key = await openpgp.readPrivateKey({ binaryKey: privateKey });
  reply({
    fingerprints: fingerprints(key),
    usages: [key.keyPacket.s2kUsage, ...key.getSubkeys().map((sub) => sub.keyPacket.s2kUsage)],
  });
});
