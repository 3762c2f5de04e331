#!/usr/bin/env node
// Writes the full-size Kokoro generator of bench/kokoro (writeKokoroGenerator in
// KokoroFullSize.cpp) as an ONNX model (opset 17, fp32, weights as external data, written with
// no protobuf library), op for op and with the same weights: the same linear congruential
// generator from the same seed, drawn in the same order at the same scales, rounded to fp16
// values as the bundle stores them.
//
//   x [1, 512, 2F] -> LeakyReLU, ConvTranspose x10 (kernel 20) to 256 channels, residual stack
//   (kernels 3/7/11, dilations 1/3/5, averaged), LeakyReLU, ConvTranspose x6 (kernel 12) to 128,
//   residual stack, LeakyReLU, Conv kernel 7 to 22, exp of the magnitudes and sin of the phases,
//   inverse STFT (n_fft 20, hop 5) as a ConvTranspose -> audio [1, 1, 600F].
//
// Prints one JSON line with the FLOPs emitted (2 x multiply-adds), counted as the bundle writer
// counts them.
//
//   node kokoro_generator_onnx.js --frames 200 --seed 20 --out MODELS/kokoro_generator_200.onnx

'use strict';
const fs = require('fs');
const path = require('path');

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const frames = parseInt(args.frames || '200', 10);
const seed = parseInt(args.seed || '20', 10) >>> 0;
const out = args.out;
if (!out || !(frames > 0)) {
  process.stderr.write('usage: kokoro_generator_onnx.js --frames F --seed S --out MODEL.onnx\n');
  process.exit(2);
}

const { varint, key, fInt, fBytes, fStr, fFloat, fMsg, T_FLOAT, T_INT64, toHalf, fromHalf } = require(path.join(__dirname, 'onnx_wire.js'));

const half = (v) => fromHalf(toHalf(v));

// ---------------------------------------------------------------- weights
fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
const dataName = path.basename(out) + '.data';
const dataFd = fs.openSync(path.resolve(path.dirname(out), dataName), 'w');
let dataOffset = 0;
const initializers = [];
let rng = seed;
function nextRandom(scale) {
  rng = (Math.imul(rng, 1664525) + 1013904223) >>> 0;
  return ((rng >>> 8) / 16777216.0 * 2.0 - 1.0) * scale;
}
let uid = 0;
const fresh = (base) => `${base}_${uid++}`;

function floatTensor(base, dims, fill) {  // fp32 holding fp16 values, in the external file
  const name = fresh(base);
  const n = dims.reduce((a, b) => a * b, 1);
  const a = new Float32Array(n);
  for (let i = 0; i < n; ++i) a[i] = half(fill(i));
  const buf = Buffer.from(a.buffer);
  const start = dataOffset;
  fs.writeSync(dataFd, buf);
  dataOffset += buf.length;
  initializers.push(Buffer.concat([
    ...dims.map((d) => fInt(1, d)), fInt(2, T_FLOAT), fStr(8, name),
    fMsg(13, [fStr(1, 'location'), fStr(2, dataName)]),
    fMsg(13, [fStr(1, 'offset'), fStr(2, String(start))]),
    fMsg(13, [fStr(1, 'length'), fStr(2, String(buf.length))]),
    fInt(14, 1)]));
  return name;
}
function int64Tensor(base, values) {
  const name = fresh(base);
  const raw = Buffer.alloc(8 * values.length);
  values.forEach((v, i) => raw.writeBigInt64LE(BigInt(v), 8 * i));
  initializers.push(Buffer.concat([fInt(1, values.length), fInt(2, T_INT64), fStr(8, name), fBytes(9, raw)]));
  return name;
}
function scalar(base, v) {
  const name = fresh(base);
  const raw = Buffer.alloc(4);
  raw.writeFloatLE(half(v));
  initializers.push(Buffer.concat([fInt(2, T_FLOAT), fStr(8, name), fBytes(9, raw)]));
  return name;
}

// ---------------------------------------------------------------- nodes
const nodes = [];
const attrFloat = (name, v) => fMsg(5, [fStr(1, name), fFloat(2, v), fInt(20, 1)]);
const attrInts = (name, vs) => fMsg(5, [fStr(1, name), ...vs.map((v) => fInt(8, v)), fInt(20, 7)]);
const attrInt = (name, v) => fMsg(5, [fStr(1, name), fInt(3, v), fInt(20, 2)]);
function node(op, inputs, attrs = []) {
  const o = fresh(op.toLowerCase());
  nodes.push(Buffer.concat([...inputs.map((i) => fStr(1, i)), fStr(2, o), fStr(3, fresh('n_' + op)), fStr(4, op), ...attrs]));
  return o;
}
function valueInfo(name, dims) {
  return Buffer.concat([fStr(1, name), fMsg(2, [fMsg(1, [fInt(1, T_FLOAT), fMsg(2, dims.map((d) => fMsg(1, [fInt(1, d)])))])])]);
}

let flops = 0;
const leaky = (x) => node('LeakyRelu', [x], [attrFloat('alpha', half(0.1))]);
// [1, cin, L] -> [1, cout, L], "same" padding split as the bundle writer splits it, zero bias.
function conv(x, cin, cout, length, kernel, dilation = 1) {
  const span = (kernel - 1) * dilation, before = Math.floor(span / 2);
  flops += 2 * cin * cout * kernel * length;
  const w = floatTensor('w', [cout, cin, kernel], () => nextRandom(1 / Math.sqrt(cin * kernel)));
  const b = floatTensor('b', [cout], () => 0);
  return node('Conv', [x, w, b], [attrInts('dilations', [dilation]), attrInt('group', 1), attrInts('kernel_shape', [kernel]),
    attrInts('pads', [before, span - before]), attrInts('strides', [1])]);
}
function convTranspose(x, cin, cout, length, kernel, stride, before, after, weight) {
  flops += 2 * cin * cout * kernel * length;
  const w = weight || floatTensor('w', [cin, cout, kernel], () => nextRandom(1 / Math.sqrt(cin * kernel)));
  return node('ConvTranspose', [x, w], [attrInts('dilations', [1]), attrInt('group', 1), attrInts('kernel_shape', [kernel]),
    attrInts('pads', [before, after]), attrInts('strides', [stride])]);
}
function resblocks(x, c, length) {
  let sum = null;
  for (const k of [3, 7, 11]) {
    let y = x;
    for (const d of [1, 3, 5]) {
      let t = conv(leaky(y), c, c, length, k, d);
      t = conv(leaky(t), c, c, length, k, 1);
      y = node('Add', [y, t]);
    }
    sum = sum === null ? y : node('Add', [sum, y]);
  }
  return node('Mul', [sum, scalar('third', 1 / 3)]);
}
const slice = (x, from, to) => node('Slice', [x, int64Tensor('s', [from]), int64Tensor('e', [to]), int64Tensor('a', [1])]);

const f = frames;
let g = convTranspose(leaky('x'), 512, 256, 2 * f, 20, 10, 5, 5);
g = resblocks(g, 256, 20 * f);
g = convTranspose(leaky(g), 256, 128, 20 * f, 12, 6, 3, 3);
g = resblocks(g, 128, 120 * f);
const post = conv(leaky(g), 128, 22, 120 * f, 7);
const mag = node('Exp', [slice(post, 0, 11)]);
const phase = node('Sin', [slice(post, 11, 22)]);
const spectrum = node('Concat', [node('Mul', [mag, node('Cos', [phase])]), node('Mul', [mag, node('Sin', [phase])])],
  [attrInt('axis', 1)]);
const basis = new Float32Array(22 * 20);
for (let k = 0; k < 11; ++k) {
  for (let n = 0; n < 20; ++n) {
    const window = 0.5 - 0.5 * Math.cos(2 * Math.PI * n / 20), scale = (k === 0 || k === 10 ? 1 : 2) / 20;
    basis[k * 20 + n] = window * scale * Math.cos(2 * Math.PI * k * n / 20);
    basis[(k + 11) * 20 + n] = -window * scale * Math.sin(2 * Math.PI * k * n / 20);
  }
}
const wave = convTranspose(spectrum, 22, 1, 120 * f, 20, 5, 7, 8, floatTensor('istft', [22, 1, 20], (i) => basis[i]));
const audio = node('Identity', [wave]);

fs.closeSync(dataFd);
const graph = Buffer.concat([...nodes.map((n) => fBytes(1, n)), fStr(2, 'kokoro_generator'),
  ...initializers.map((t) => fBytes(5, t)), fBytes(11, valueInfo('x', [1, 512, 2 * f])),
  fBytes(12, valueInfo(audio, [1, 1, 600 * f]))]);
fs.writeFileSync(out, Buffer.concat([fInt(1, 8), fStr(2, 'kokoro-generator'), fBytes(7, graph),
  fMsg(8, [fStr(1, ''), fInt(2, 17)])]));
console.log(JSON.stringify({ out, frames, seed, nodes: nodes.length, weightBytes: dataOffset, gflops: flops / 1e9 }));
