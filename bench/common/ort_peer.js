#!/usr/bin/env node
// The ONNX Runtime peer as a long-lived child of a benchmark: loads one model on the CPU
// provider (all graph optimisations, sequential execution, the given intra-op threads, one
// inter-op thread), feeds it the benchmarks' input pattern, and answers each line "run" on
// standard input with one line holding the milliseconds of one run; "save PATH" writes the
// first output of one run to PATH as raw float32 and answers "saved". "ready" is printed once
// the model is loaded and warmed up. Inputs whose names end in "offset" (streaming position
// counters) are zero.
//
//   NODE_PATH=PEER/node_modules node ort_peer.js MODEL THREADS

'use strict';
const ort = require('onnxruntime-node');
const fs = require('fs');
const readline = require('readline');

const [model, threadsArg] = process.argv.slice(2);
const threads = parseInt(threadsArg || '8', 10);

function inputData(n) {  // ((k * 7919) % 2001) / 1000 - 1, as the benchmarks fill their inputs
  const a = new Float32Array(n);
  for (let k = 0; k < n; ++k) a[k] = ((k * 7919) % 2001) / 1000 - 1;
  return a;
}

(async () => {
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    enableCpuMemArena: true,
    enableMemPattern: true,
  });
  const feeds = {};
  for (const name of session.inputNames) {
    const meta = session.inputMetadata.find((m) => m.name === name);
    const dims = meta.shape;
    const n = dims.reduce((a, b) => a * b, 1);
    const posFile = model + '.pos.f32';
    const data = name === 'pos' && fs.existsSync(posFile)
      ? new Float32Array(fs.readFileSync(posFile).buffer.slice(0))
      : name.endsWith('offset') ? new Float32Array(n) : inputData(n);
    if (data.length !== n) throw new Error(`input ${name}: ${data.length} values, expected ${n}`);
    feeds[name] = new ort.Tensor('float32', data, dims);
  }
  for (let i = 0; i < 2; ++i) await session.run(feeds);
  process.stdout.write('ready\n');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line.startsWith('save ')) {
      const result = await session.run(feeds);
      const data = result[session.outputNames[0]].data;
      fs.writeFileSync(line.slice(5), Buffer.from(data.buffer, data.byteOffset, data.byteLength));
      process.stdout.write('saved\n');
      continue;
    }
    if (line.trim() !== 'run') continue;
    const s = process.hrtime.bigint();
    await session.run(feeds);
    process.stdout.write(`${Number(process.hrtime.bigint() - s) / 1e6}\n`);
  }
})().catch((e) => {
  process.stderr.write(`ort_peer: ${e.message}\n`);
  process.exit(1);
});
