// Writes the ML-KEM-768, ML-DSA-65 and BLAKE3 vectors in ../data from independent implementations
// (@noble/post-quantum, @noble/hashes). Run `npm ci && node gen.mjs` here; the output is committed
// so the tests themselves need no npm.
//
// File format: records separated by blank lines, each line "name = lower-case hex" (or a decimal
// number for *_len fields). Inputs are derived from fixed labels, so a rerun gives the same files
// (ML-DSA signatures included: they are deterministic or use an explicit rnd).
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { blake3 } from '@noble/hashes/blake3.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { writeFileSync } from 'node:fs';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (label, n) => shake256(new TextEncoder().encode(label), { dkLen: n });
const record = (fields) => Object.entries(fields).map(([k, v]) => `${k} = ${typeof v === 'number' ? v : hex(v)}`).join('\n');
const out = (name, records) => writeFileSync(new URL(`../data/${name}`, import.meta.url), records.map(record).join('\n\n') + '\n');

// ML-KEM-768: keygen from (d, z), encapsulation with explicit m, decapsulation of the real and
// of a tampered ciphertext (which must give the implicit-rejection secret J(z || c')).
const kem = [];
for (let i = 0; i < 4; i++) {
  const d = bytes(`mlkem d ${i}`, 32), z = bytes(`mlkem z ${i}`, 32), m = bytes(`mlkem m ${i}`, 32);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(new Uint8Array([...d, ...z]));
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
  if (hex(ml_kem768.decapsulate(ct, dk)) !== hex(ss)) throw new Error('noble ML-KEM round trip');
  const bad = Uint8Array.from(ct);
  bad[(i * 397) % bad.length] ^= 1 << (i % 8);
  const ssBad = ml_kem768.decapsulate(bad, dk);
  kem.push({ d, z, ek, dk, m, ct, ss, ct_bad: bad, ss_bad: ssBad });
}
out('mlkem768.txt', kem);

// ML-DSA-65: keygen from xi, pure signatures with and without a context string, deterministic
// (rnd = 0^32) and hedged with an explicit rnd.
const dsa = [];
const cases = [
  { msg: 0, ctx: null, rnd: null },
  { msg: 64, ctx: 0, rnd: null },
  { msg: 333, ctx: 7, rnd: 32 },
  { msg: 1500, ctx: 255, rnd: 32 },
];
cases.forEach((c, i) => {
  const xi = bytes(`mldsa xi ${i}`, 32);
  const { publicKey: pk, secretKey: sk } = ml_dsa65.keygen(xi);
  const msg = bytes(`mldsa msg ${i}`, c.msg);
  const opts = {};
  if (c.ctx !== null) opts.context = bytes(`mldsa ctx ${i}`, c.ctx);
  const rnd = c.rnd === null ? new Uint8Array(32) : bytes(`mldsa rnd ${i}`, 32);
  opts.extraEntropy = c.rnd === null ? false : rnd;
  const sig = ml_dsa65.sign(msg, sk, opts);
  if (!ml_dsa65.verify(sig, msg, pk, c.ctx === null ? {} : { context: opts.context })) throw new Error('noble ML-DSA');
  const rec = { xi, pk, sk, msg, rnd, sig };
  rec.has_ctx = c.ctx === null ? 0 : 1;
  if (c.ctx !== null) rec.ctx = opts.context;
  dsa.push(rec);
});
out('mldsa65.txt', dsa);

// BLAKE3: input byte i is i % 251; plain and keyed; lengths around block (64) and chunk (1024)
// boundaries and several chunks deep; outputs short, default, and long (extended output).
const b3 = [];
const key = new TextEncoder().encode('whats the Elvish word for friend');
for (const n of [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 8193, 31744, 102400]) {
  const input = Uint8Array.from({ length: n }, (_, i) => i % 251);
  for (const dkLen of [8, 32, 131, 1025]) {
    b3.push({ input_len: n, out_len: dkLen, keyed: 0, out: blake3(input, { dkLen }) });
    b3.push({ input_len: n, out_len: dkLen, keyed: 1, out: blake3(input, { dkLen, key }) });
  }
}
out('blake3.txt', b3);
