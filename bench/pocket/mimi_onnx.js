#!/usr/bin/env node
// Writes an ONNX model (opset 17, fp32, weights as external data, no protobuf library) of one
// step of the full-size Pocket Mimi decoder of tools/tts-models/pocket/PocketFullSizeModels.cpp,
// op for op and with the same weights: the same generator, seed, draw order and scales, rounded
// to fp16 values as the project stores them. Inputs and outputs carry the same names: "latent"
// [1, 32] and the 26 state tensors in, "var_821" [1, 1920] and the 26 new states out.
//
//   node mimi_onnx.js --seed 4244 --out models/pocket_mimi_decoder.onnx
//
// Prints one JSON line: the output path, weight bytes and the GFLOP of the products and
// convolutions of one step.

'use strict';
const fs = require('fs');
const path = require('path');

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const out = args.out || 'models/pocket_mimi_decoder.onnx';
let rng = parseInt(args.seed || '4244', 10) >>> 0;

const { varint, key, fInt, fBytes, fStr, fFloat, fMsg, T_FLOAT, T_INT64, toHalf, fromHalf } = require(path.join(__dirname, '../common/onnx_wire.js'));

function nextRandom(scale) {  // the project's linear congruential generator
  rng = (Math.imul(rng, 1664525) + 1013904223) >>> 0;
  return ((rng >>> 8) / 16777216.0 * 2.0 - 1.0) * scale;
}

// ---------------------------------------------------------------- tensors and nodes
const dataName = path.basename(out) + '.data';
fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
const dataFd = fs.openSync(path.resolve(path.dirname(out), dataName), 'w');
let dataOffset = 0, weightBytes = 0, flops = 0, uid = 0;
const initializers = [], nodes = [], graphInputs = [], graphOutputs = [];
const fresh = (base) => `${base}_${uid++}`;

function floatTensor(dims, values) {
  const name = fresh('t');
  const pad = (64 - (dataOffset % 64)) % 64;
  if (pad) { fs.writeSync(dataFd, Buffer.alloc(pad)); dataOffset += pad; }
  const buf = Buffer.from(Float32Array.from(values).buffer);
  fs.writeSync(dataFd, buf);
  initializers.push(Buffer.concat([...dims.map((d) => fInt(1, d)), fInt(2, T_FLOAT), fStr(8, name),
    fMsg(13, [fStr(1, 'location'), fStr(2, dataName)]), fMsg(13, [fStr(1, 'offset'), fStr(2, String(dataOffset))]),
    fMsg(13, [fStr(1, 'length'), fStr(2, String(buf.length))]), fInt(14, 1)]));
  dataOffset += buf.length;
  weightBytes += buf.length;
  return name;
}
const count = (dims) => dims.reduce((a, b) => a * b, 1);
const filled = (dims, v) => floatTensor(dims, new Array(count(dims)).fill(v));
// Drawn in row-major order of the project's shape, rounded to fp16 values.
const random = (dims, scale) => {
  const a = new Float32Array(count(dims));
  for (let i = 0; i < a.length; ++i) a[i] = fromHalf(toHalf(nextRandom(scale)));
  return floatTensor(dims, a);
};
function ints(values) {
  const name = fresh('i');
  const raw = Buffer.alloc(8 * values.length);
  values.forEach((v, i) => raw.writeBigInt64LE(BigInt(v), 8 * i));
  initializers.push(Buffer.concat([fInt(1, values.length), fInt(2, T_INT64), fStr(8, name), fBytes(9, raw)]));
  return name;
}
function scalar(v) {
  const name = fresh('s');
  const raw = Buffer.alloc(4);
  raw.writeFloatLE(v);
  initializers.push(Buffer.concat([fInt(2, T_FLOAT), fStr(8, name), fBytes(9, raw)]));
  return name;
}
const attrInt = (name, v) => fMsg(5, [fStr(1, name), fInt(3, v), fInt(20, 2)]);
const attrFloat = (name, v) => fMsg(5, [fStr(1, name), fFloat(2, v), fInt(20, 1)]);
const attrInts = (name, vs) => fMsg(5, [fStr(1, name), ...vs.map((v) => fInt(8, v)), fInt(20, 7)]);
function node(op, inputs, attrs = [], outName) {
  const o = outName || fresh(op.toLowerCase());
  nodes.push(Buffer.concat([...inputs.map((i) => fStr(1, i)), fStr(2, o), fStr(3, fresh('n_' + op)), fStr(4, op), ...attrs]));
  return o;
}
function valueInfo(name, dims) {
  return Buffer.concat([fStr(1, name), fMsg(2, [fMsg(1, [fInt(1, T_FLOAT), fMsg(2, dims.map((d) => fMsg(1, [fInt(1, d)])))])])]);
}

// ---------------------------------------------------------------- layers, as the project builds them
const W = 512, HEADS = 8, HD = 64, CONTEXT = 250;
function linear(x, rows, inW, outW, outName) {
  const bias = filled([outW], 0);
  // The project's weight is [out, in]; Gemm with transB multiplies by its transpose.
  const w = random([outW, inW], 1 / Math.sqrt(inW));
  flops += 2 * rows * inW * outW;
  const flat = node('Reshape', [x, ints([rows, inW])]);
  const y = node('Gemm', [flat, w, bias], [attrInt('transB', 1)]);
  return node('Reshape', [y, ints(rows === 1 ? [1, outW] : [1, rows, outW])], [], outName);
}
const layerNorm = (x, w) => node('LayerNormalization', [x, filled([w], 1), filled([w], 0)], [attrInt('axis', -1), attrFloat('epsilon', 1e-5)]);
const gelu = (x) => node('Mul', [node('Mul', [x, scalar(0.5)]), node('Add', [node('Erf', [node('Mul', [x, scalar(Math.SQRT1_2)])]), scalar(1)])]);
const elu = (x) => node('Elu', [x], [attrFloat('alpha', 1)]);
const slice = (x, starts, ends, axes, outName) => node('Slice', [x, starts, ends, axes], [], outName);
function conv(x, cin, cout, kernel, length) {
  const bias = filled([cout], 0);
  const w = random([cout, cin, kernel], 1 / Math.sqrt(cin * kernel));
  flops += 2 * cout * cin * kernel * length;
  return node('Conv', [x, w, bias], [attrInts('kernel_shape', [kernel])]);
}
function streamConv(x, prev, prevOut, cin, cout, kernel, length) {
  const joined = node('Concat', [prev, x], [attrInt('axis', 2)]);
  slice(joined, ints([length]), ints([length + kernel - 1]), ints([2]), prevOut);
  return conv(joined, cin, cout, kernel, length);
}
function streamConvTranspose(x, partial, partialOut, cin, cout, stride, length, groups = 1) {
  const kernel = 2 * stride, full = (length - 1) * stride + kernel, o = length * stride;
  const bias = filled([cout], 0);
  const w = random([cin, cout / groups, kernel], 1 / Math.sqrt((cin / groups) * kernel / stride));
  flops += 2 * cin * (cout / groups) * kernel * length;
  const y = node('ConvTranspose', [x, w, bias], [attrInt('group', groups), attrInts('kernel_shape', [kernel]), attrInts('strides', [stride])]);
  const head = slice(y, ints([0]), ints([stride]), ints([2]));
  const rest = slice(y, ints([stride]), ints([o]), ints([2]));
  slice(y, ints([o]), ints([full]), ints([2]), partialOut);
  return node('Concat', [node('Add', [head, partial]), rest], [attrInt('axis', 2)]);
}
function residualUnit(x, prev, prevOut, c, length) {
  const h = streamConv(elu(x), prev, prevOut, c, c / 2, 3, length);
  return node('Add', [x, conv(elu(h), c / 2, c, 1, length)]);
}
const toInt = (x) => node('Cast', [x], [attrInt('to', T_INT64)]);
// 0 where index <= last (int64 [1]), -1e9 after: [1, 1, 1, n].
function positionMask(last, n) {
  const index = ints(Array.from({ length: n }, (_, i) => i));
  const seen = node('LessOrEqual', [index, last]);
  return node('Reshape', [node('Where', [seen, filled([n], 0), filled([n], -1e9)]), ints([1, 1, 1, n])]);
}
function mimiLayer(x, layer, cacheOut, offsetOut, endOut) {
  const l = `attn${layer}`;
  const qkv = linear(layerNorm(x, W), 2, W, 3 * W);
  const q = slice(qkv, ints([0]), ints([W]), ints([2]));
  const k = node('Reshape', [slice(qkv, ints([W]), ints([2 * W]), ints([2])), ints([1, 1, 2, HEADS, HD])]);
  const v = node('Reshape', [slice(qkv, ints([2 * W]), ints([3 * W]), ints([2])), ints([1, 1, 2, HEADS, HD])]);
  const kv = node('Concat', [k, v], [attrInt('axis', 0)]);
  // The ring write at offset mod 250: the rows before it, the two new ones, the rows after it.
  const at = node('Mod', [toInt(`${l}_offset`), ints([CONTEXT])]);
  const atEnd = node('Add', [at, ints([2])]);
  const before = slice(`${l}_cache`, ints([0]), at, ints([2]));
  const after = slice(`${l}_cache`, atEnd, ints([CONTEXT]), ints([2]));
  const cache = node('Concat', [before, kv, after], [attrInt('axis', 2)], cacheOut);
  node('Add', [`${l}_offset`, scalar(2)], [], offsetOut);
  node('Min', [node('Add', [`${l}_end_offset`, scalar(2)]), scalar(CONTEXT)], [], endOut);
  const last = node('Sub', [toInt(endOut), ints([1])]);
  const heads = (t) => node('Transpose', [node('Reshape', [t, ints([1, CONTEXT, HEADS, HD])])], [attrInts('perm', [0, 2, 3, 1])]);
  const keysT = heads(slice(cache, ints([0]), ints([1]), ints([0])));
  const values = node('Transpose', [node('Reshape', [slice(cache, ints([1]), ints([2]), ints([0])), ints([1, CONTEXT, HEADS, HD])])],
    [attrInts('perm', [0, 2, 1, 3])]);
  const qh = node('Transpose', [node('Reshape', [q, ints([1, 2, HEADS, HD])])], [attrInts('perm', [0, 2, 1, 3])]);
  const scores = node('Add', [node('Mul', [node('MatMul', [qh, keysT]), scalar(1 / Math.sqrt(HD))]), positionMask(last, CONTEXT)]);
  const a = node('MatMul', [node('Softmax', [scores], [attrInt('axis', -1)]), values]);
  flops += 2 * 2 * HEADS * CONTEXT * HD * 2;
  const merged = node('Reshape', [node('Transpose', [a], [attrInts('perm', [0, 2, 1, 3])]), ints([1, 2, W])]);
  const x1 = node('Add', [x, linear(merged, 2, W, W)]);
  const up = gelu(linear(layerNorm(x1, W), 2, W, 4 * W));
  return node('Add', [x1, linear(up, 2, 4 * W, W)]);
}

// ---------------------------------------------------------------- the decoder step
const states = [
  ['upsample_partial', 'var_82', [1, W, 2]], ['attn0_cache', 'var_262', [2, 1, CONTEXT, HEADS, HD]],
  ['attn0_offset', 'var_840', [1]], ['attn0_end_offset', 'new_end_offset_1', [1]],
  ['attn1_cache', 'var_479', [2, 1, CONTEXT, HEADS, HD]], ['attn1_offset', 'var_843', [1]],
  ['attn1_end_offset', 'new_end_offset', [1]], ['conv0_prev', 'var_607', [1, W, 6]], ['conv0_first', 'conv0_first', [1]],
  ['convtr0_partial', 'var_634', [1, 256, 8]], ['res0_conv0_prev', 'var_660', [1, 256, 2]],
  ['res0_conv0_first', 'res0_conv0_first', [1]], ['res0_conv1_prev', 'res0_conv1_prev', [1, 128, 1]],
  ['res0_conv1_first', 'res0_conv1_first', [1]], ['convtr1_partial', 'var_700', [1, 128, 10]],
  ['res1_conv0_prev', 'var_726', [1, 128, 2]], ['res1_conv0_first', 'res1_conv0_first', [1]],
  ['res1_conv1_prev', 'res1_conv1_prev', [1, 64, 1]], ['res1_conv1_first', 'res1_conv1_first', [1]],
  ['convtr2_partial', 'var_766', [1, 64, 12]], ['res2_conv0_prev', 'var_792', [1, 64, 2]],
  ['res2_conv0_first', 'res2_conv0_first', [1]], ['res2_conv1_prev', 'res2_conv1_prev', [1, 32, 1]],
  ['res2_conv1_first', 'res2_conv1_first', [1]], ['conv_final_prev', 'var_824', [1, 64, 6]],
  ['conv_final_first', 'conv_final_first', [1]],
];
graphInputs.push(valueInfo('latent', [1, 32]));
// A same-named state passes through: ONNX names it once, so its output is an Identity of a
// renamed input.
for (const [s, o, dims] of states) graphInputs.push(valueInfo(s === o ? `${s}_in` : s, dims));
const projected = node('Reshape', [linear('latent', 1, 32, W), ints([1, W, 1])]);
const up = streamConvTranspose(projected, 'upsample_partial', 'var_82', W, W, 2, 1, W);
let x = node('Transpose', [up], [attrInts('perm', [0, 2, 1])]);
x = mimiLayer(x, 0, 'var_262', 'var_840', 'new_end_offset_1');
x = mimiLayer(x, 1, 'var_479', 'var_843', 'new_end_offset');
x = node('Transpose', [x], [attrInts('perm', [0, 2, 1])]);
x = streamConv(x, 'conv0_prev', 'var_607', W, W, 7, 2);
let length = 2;
for (const [cin, stride, partial, partialOut, prev, prevOut] of [
  [512, 8, 'convtr0_partial', 'var_634', 'res0_conv0_prev', 'var_660'],
  [256, 10, 'convtr1_partial', 'var_700', 'res1_conv0_prev', 'var_726'],
  [128, 12, 'convtr2_partial', 'var_766', 'res2_conv0_prev', 'var_792']]) {
  x = streamConvTranspose(elu(x), partial, partialOut, cin, cin / 2, stride, length);
  length *= stride;
  x = residualUnit(x, prev, prevOut, cin / 2, length);
}
const wave = streamConv(elu(x), 'conv_final_prev', 'var_824', 64, 1, 7, length);
node('Reshape', [wave, ints([1, 1920])], [], 'var_821');
graphOutputs.push(valueInfo('var_821', [1, 1920]));
for (const [s, o, dims] of states) {
  if (s === o) node('Identity', [`${s}_in`], [], o);
  graphOutputs.push(valueInfo(o, dims));
}

fs.closeSync(dataFd);
const graph = Buffer.concat([...nodes.map((n) => fBytes(1, n)), fStr(2, 'pocket_mimi_decoder'),
  ...initializers.map((t) => fBytes(5, t)), ...graphInputs.map((v) => fBytes(11, v)), ...graphOutputs.map((v) => fBytes(12, v))]);
const model = Buffer.concat([fInt(1, 8), fStr(2, 'pocket-bench'), fBytes(7, graph), fMsg(8, [fStr(1, ''), fInt(2, 17)])]);
fs.writeFileSync(out, model);
console.log(JSON.stringify({ out, nodes: nodes.length, weightBytes, gflops: flops / 1e9 }));
