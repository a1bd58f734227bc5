// generate-encryption-key.mjs DIR TYPE VERSION
// An unprotected key as OpenPGP.js makes it: TYPE 'ecc' is Ed25519 with a Curve25519 subkey,
// 'rsa' RSA 2048 with an RSA subkey; VERSION 4 or 5 (config.v5Keys). Writes DIR/secret.pgp and
// DIR/public.pgp (binary) and replies with the fingerprints, primary first.
import { openpgp, reply, run, writeBytes, fingerprints } from './peer.mjs';

run('generate-encryption-key.mjs DIR TYPE VERSION', 3, async (dir, type, version) => {
  const options = {
    type,
    userIDs: [{ name: `Version ${version} ${type}`, email: `v${version}-${type}@qel.test` }],
    format: 'binary',
    config: { v5Keys: version === '5' },
  };
  if (type === 'rsa') {
    options.rsaBits = 2048;
  }
  const { privateKey, publicKey } = await openpgp.generateKey(options);
  writeBytes(`${dir}/secret.pgp`, privateKey);
  writeBytes(`${dir}/public.pgp`, publicKey);
  const key = await openpgp.readPrivateKey({ binaryKey: privateKey });
  reply({ fingerprints: fingerprints(key) });
});
