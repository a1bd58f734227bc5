// decrypt-password.mjs MESSAGE PASSWORD
// Opens the binary message MESSAGE with PASSWORD. Replies with the session keys that the password
// packets give ({data (hex), algorithm}) and the decrypted data (hex).
import { openpgp, hex, readBytes, reply, run } from './peer.mjs';

run('decrypt-password.mjs MESSAGE PASSWORD', 2, async (file, password) => {
  const message = await openpgp.readMessage({ binaryMessage: readBytes(file) });
  const keys = await openpgp.decryptSessionKeys({ message, passwords: [password] });
  const { data } = await openpgp.decrypt({ message, passwords: [password], format: 'binary' });
  reply({
    sessionKeys: keys.map((k) => ({ data: hex(k.data), algorithm: k.algorithm })),
    data: hex(data),
  });
});
