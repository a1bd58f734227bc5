// open-message.mjs MESSAGE KEYS PASSWORD SIGNERS
// Opens MESSAGE (binary, or armored when it starts with dashes) with the binary secret keys KEYS
// (comma-separated files, '-' for none) or with PASSWORD ('-' for none), and checks its
// signatures with the binary keys SIGNERS ('-' for none). Replies with the top-level packets as
// read ({tag, version}), the decrypted data (hex) and the signatures ({keyID, valid, error}); a
// signature that does not verify is a reply, not a failure of the script.
import { openpgp, hex, passphraseArg, readBytes, reply, run } from './peer.mjs';

const files = (list) => (list === '-' ? [] : list.split(','));

run('open-message.mjs MESSAGE KEYS PASSWORD SIGNERS', 4, async (file, keys, pass, signers) => {
  const bytes = readBytes(file);
  const armored = Buffer.from(bytes.subarray(0, 5)).toString('latin1') === '-----';
  const message = armored
    ? await openpgp.readMessage({ armoredMessage: Buffer.from(bytes).toString('utf8') })
    : await openpgp.readMessage({ binaryMessage: bytes });
  const packets = message.packets.map((p) => ({ tag: p.constructor.tag, version: p.version }));
  const options = { message, format: 'binary' };
  const decryptionKeys = [];
  for (const f of files(keys)) {
    decryptionKeys.push(await openpgp.readPrivateKey({ binaryKey: readBytes(f) }));
  }
  if (decryptionKeys.length) {
    options.decryptionKeys = decryptionKeys;
  }
  if (passphraseArg(pass) !== undefined) {
    options.passwords = [pass];
  }
  const verificationKeys = [];
  for (const f of files(signers)) {
    verificationKeys.push(await openpgp.readKey({ binaryKey: readBytes(f) }));
  }
  if (verificationKeys.length) {
    options.verificationKeys = verificationKeys;
  }
  const { data, signatures } = await openpgp.decrypt(options);
  const sigs = [];
  for (const sig of signatures) {
    try {
      await sig.verified;
      sigs.push({ keyID: sig.keyID.toHex(), valid: true });
    } catch (err) {
      sigs.push({ keyID: sig.keyID.toHex(), valid: false, error: err.message });
    }
  }
  reply({ packets, data: hex(data), signatures: sigs });
});
