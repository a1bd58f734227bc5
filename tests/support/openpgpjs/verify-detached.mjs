// verify-detached.mjs KEY DATA SIGNATURE
// Checks the detached binary SIGNATURE over the file DATA with the binary key KEY (public or
// secret). Replies {valid, keyID, error}; a signature that does not verify is a reply, not a
// failure of the script.
import { openpgp, readBytes, reply, run } from './peer.mjs';

run('verify-detached.mjs KEY DATA SIGNATURE', 3, async (keyFile, data, sigFile) => {
  const key = await openpgp.readKey({ binaryKey: readBytes(keyFile) });
  const signature = await openpgp.readSignature({ binarySignature: readBytes(sigFile) });
  const message = await openpgp.createMessage({ binary: readBytes(data) });
  const result = await openpgp.verify({ message, signature, verificationKeys: key });
  const [first] = result.signatures;
  try {
    await first.verified;
    reply({ valid: true, keyID: first.keyID.toHex() });
  } catch (err) {
    reply({ valid: false, keyID: first.keyID.toHex(), error: err.message });
  }
});
