// verify-message.mjs KIND MESSAGE DATA KEYS...
// Checks every signature of MESSAGE with the binary keys KEYS (public or secret, one file each,
// comma-separated): KIND 'attached' is a binary signed message, 'detached' a binary detached
// signature over the file DATA, 'cleartext' a cleartext-signed message. Replies {signatures:
// [{keyID, valid, error}], data: hex of the signed data as read ('' for detached)}; signatures
// that do not verify are a reply, not a failure of the script.
import { openpgp, readBytes, reply, run, hex } from './peer.mjs';
import { readFileSync } from 'node:fs';

run('verify-message.mjs KIND MESSAGE DATA KEYS', 4, async (kind, msgFile, dataFile, keyList) => {
  const verificationKeys = [];
  for (const file of keyList.split(',')) {
    verificationKeys.push(await openpgp.readKey({ binaryKey: readBytes(file) }));
  }
  let result;
  if (kind === 'attached') {
    const message = await openpgp.readMessage({ binaryMessage: readBytes(msgFile) });
    result = await openpgp.verify({ message, verificationKeys, format: 'binary' });
  } else if (kind === 'detached') {
    const signature = await openpgp.readSignature({ binarySignature: readBytes(msgFile) });
    const message = await openpgp.createMessage({ binary: readBytes(dataFile) });
    result = await openpgp.verify({ message, signature, verificationKeys, format: 'binary' });
  } else {
    const cleartextMessage = await openpgp.readCleartextMessage({
      cleartextMessage: readFileSync(msgFile, 'utf8'),
    });
    result = await openpgp.verify({ message: cleartextMessage, verificationKeys });
  }
  const signatures = [];
  for (const sig of result.signatures) {
    try {
      await sig.verified;
      signatures.push({ keyID: sig.keyID.toHex(), valid: true });
    } catch (err) {
      signatures.push({ keyID: sig.keyID.toHex(), valid: false, error: err.message });
    }
  }
  let data = '';
  if (kind === 'attached') {
    data = hex(result.data);
  } else if (kind === 'cleartext') {
    data = hex(new TextEncoder().encode(result.data));
  }
  reply({ signatures, data });
});
