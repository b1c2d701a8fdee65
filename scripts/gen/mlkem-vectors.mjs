// Derives the ML-KEM-768 test vectors of core/engine/common/mlkem/testdata from an independent
// implementation (npm @noble/post-quantum 0.8.0, itself checked against the NIST ACVP vectors).
//   cd "$(mktemp -d)" && npm install @noble/post-quantum@0.8.0 && node <this file> > vectors.json
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { shake128 } from '@noble/hashes/sha3.js';
import { sha3_256 } from '@noble/hashes/sha3.js';
const hex = (b) => Buffer.from(b).toString('hex');
// Deterministic inputs from a SHAKE-128 stream seeded with a fixed label.
const xof = shake128.create({});
xof.update(new TextEncoder().encode('zv ml-kem-768 vectors'));
const out = [];
for (let i = 0; i < 4; i++) {
  const seed = xof.xof(64);
  const m = xof.xof(32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const bad = xof.xof(1088);
  const rej = ml_kem768.decapsulate(bad, secretKey);
  out.push({ d: hex(seed.slice(0,32)), z: hex(seed.slice(32)), m: hex(m), ek: hex(publicKey), dk_sha3_256: hex(sha3_256(secretKey)), ct: hex(cipherText), ss: hex(sharedSecret), bad_ct_sha3_256: hex(sha3_256(bad)), rejected_ss: hex(rej) });
}
// Accumulated check: many key pairs, all outputs hashed into one digest.
const acc = shake128.create({});
const src = shake128.create({});
const N = 1000;
for (let i = 0; i < N; i++) {
  const seed = src.xof(64);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  acc.update(publicKey); acc.update(secretKey);
  const m = src.xof(32);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  acc.update(cipherText); acc.update(sharedSecret);
  const bad = src.xof(1088);
  acc.update(ml_kem768.decapsulate(bad, secretKey));
}
console.log(JSON.stringify({ vectors: out, accumulated: { iterations: N, shake128_32: hex(acc.xof(32)) } }, null, 1));
