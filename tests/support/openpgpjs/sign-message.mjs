// sign-message.mjs DATA OUT OPTIONS
// Signs the file DATA as OpenPGP.js does, with OPTIONS a JSON object:
//   kind: 'attached', 'detached' or 'cleartext'; text: bool, the data as UTF-8 text (a text
//   signature over a literal packet of format 'u'; cleartext is always text); signers:
//   [unprotected binary secret key files]; hash: the preferred hash name; armor: bool
//   (cleartext is always armored); filename and date (seconds) of the literal packet.
// Signatures are made now.
// Writes the message, or the detached signature, to OUT and replies with the signatures as
// written, or as their one-pass packets announce them ({keyID (hex), hash (id)}).
import { openpgp, readBytes, reply, run, writeBytes } from './peer.mjs';

run('sign-message.mjs DATA OUT OPTIONS', 3, async (data, out, optionsText) => {
  const o = JSON.parse(optionsText);
  const config = { preferredHashAlgorithm: openpgp.enums.hash[o.hash ?? 'sha256'] };
  const signingKeys = [];
  for (const f of o.signers) {
    signingKeys.push(await openpgp.readPrivateKey({ binaryKey: readBytes(f) }));
  }
  const date = new Date((o.date ?? 0) * 1000);
  const bytes = readBytes(data);
  let message;
  if (o.kind === 'cleartext') {
    message = await openpgp.createCleartextMessage({ text: Buffer.from(bytes).toString('utf8') });
  } else if (o.text) {
    message = await openpgp.createMessage({
      text: Buffer.from(bytes).toString('utf8'),
      filename: o.filename ?? '',
      date,
    });
  } else {
    message = await openpgp.createMessage({ binary: bytes, filename: o.filename ?? '', date });
  }
  const armored = o.kind === 'cleartext' || o.armor;
  const signed = await openpgp.sign({
    message,
    signingKeys,
    detached: o.kind === 'detached',
    format: armored ? 'armored' : 'binary',
    config,
  });
  writeBytes(out, signed);
  // The signature packets as written, read back.
  let packets;
  if (o.kind === 'cleartext') {
    const msg = await openpgp.readCleartextMessage({ cleartextMessage: signed });
    packets = msg.signature.packets;
  } else if (o.kind === 'detached') {
    const sig = armored
      ? await openpgp.readSignature({ armoredSignature: signed })
      : await openpgp.readSignature({ binarySignature: signed });
    packets = sig.packets;
  } else {
    const msg = armored
      ? await openpgp.readMessage({ armoredMessage: signed })
      : await openpgp.readMessage({ binaryMessage: signed });
    // The trailing signatures are streamed: the one-pass packets in front announce them.
    packets = msg.packets.filterByTag(openpgp.enums.packet.onePassSignature);
  }
  reply({
    signatures: packets.map((p) => ({ keyID: p.issuerKeyID.toHex(), hash: p.hashAlgorithm })),
  });
});
