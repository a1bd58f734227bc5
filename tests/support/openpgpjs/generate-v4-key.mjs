// generate-v4-key.mjs DIR TYPE
// A version 4 key as OpenPGP.js makes it by default, without a passphrase: TYPE 'ecc' is Ed25519
// with a Curve25519 subkey, 'rsa' RSA 2048 with an RSA subkey; one user ID. Writes DIR/secret.pgp
// and DIR/public.pgp (binary) and replies with the fingerprints, primary key first.
import { openpgp, reply, run, writeBytes, fingerprints } from './peer.mjs';

run('generate-v4-key.mjs DIR TYPE', 2, async (dir, type) => {
  const options = {
    type,
    userIDs: [{ name: 'Version Four', email: 'v4@qel.test' }],
    format: 'binary',
    config: { v5Keys: false },
  };
  if (type === 'rsa') {
    options.rsaBits = 2048;
  }
  const { privateKey, publicKey } = await openpgp.generateKey(options);
  writeBytes(`${dir}/secret.pgp`, privateKey);
  writeBytes(`${dir}/public.pgp`, publicKey);
  const key = await openpgp.readPrivateKey({ binaryKey: privateKey });
  reply({ fingerprints: fingerprints(key), version: key.keyPacket.version });
});
