// decrypt-message.mjs MESSAGE SECRETKEY
// Opens the binary message MESSAGE with the unprotected binary secret key SECRETKEY. Replies with
// the session keys that the public-key packets give ({data (hex), algorithm}) and the decrypted
// data (hex).
import { openpgp, hex, readBytes, reply, run } from './peer.mjs';

run('decrypt-message.mjs MESSAGE SECRETKEY', 2, async (file, keyFile) => {
  // Decrypting a public-key packet uses up its values: each call reads the message anew.
  const read = () => openpgp.readMessage({ binaryMessage: readBytes(file) });
  const key = await openpgp.readPrivateKey({ binaryKey: readBytes(keyFile) });
  const keys = await openpgp.decryptSessionKeys({ message: await read(), decryptionKeys: key });
  const { data } = await openpgp.decrypt({
    message: await read(),
    decryptionKeys: key,
    format: 'binary',
  });
  reply({
    sessionKeys: keys.map((k) => ({ data: hex(k.data), algorithm: k.algorithm })),
    data: hex(data),
  });
});
