// Runs the four scene models under TensorFlow.js (WebAssembly backend, the one the engine mirrors)
// on deterministic synthetic inputs and writes sampled outputs to tests/scene/nn_reference/.
// The C++ conformance test regenerates the same inputs from the recorded pattern, so only the
// outputs are stored. Usage: node make-reference.js [MODELS_DIR] [OUT_DIR]
'use strict';
const fs = require('fs');
const path = require('path');
const tf = require('@tensorflow/tfjs-core');
const converter = require('@tensorflow/tfjs-converter');
const wasm = require('@tensorflow/tfjs-backend-wasm');

const root = path.resolve(__dirname, '../..');
const modelsDir = process.argv[2] || path.join(root, 'third_party/models');
const outDir = process.argv[3] || path.join(root, 'tests/scene/nn_reference');

// Where each graph is cut: just before its own post-processing, which the detectors redo in C++.
// Logits are recorded beside saturated sigmoids, whose values alone would say little.
const MODELS = [
  { name: 'centernet', input: 'tower_0/images', dtype: 'float32', shape: [1, 512, 512, 3],
    range: [0, 255], outputs: ['tower_0/keypoints', 'tower_0/wh'] },
  { name: 'movenet-lightning', input: 'input', dtype: 'int32', shape: [1, 192, 192, 3],
    range: [0, 255], outputs: ['StatefulPartitionedCall/Sigmoid', 'StatefulPartitionedCall/Sigmoid_1',
      'StatefulPartitionedCall/kpt_heatmap_0/conv2d_5/BiasAdd',
      'StatefulPartitionedCall/center_0/conv2d_4/BiasAdd',
      'StatefulPartitionedCall/kpt_regress_0/conv2d_6/BiasAdd',
      'StatefulPartitionedCall/kpt_offset_0/conv2d_7/BiasAdd'] },
  { name: 'blazeface-back', input: 'input', dtype: 'float32', shape: [1, 256, 256, 3],
    range: [-1, 1], outputs: ['Identity', 'Identity_1', 'Identity_2', 'Identity_3'] },
  { name: 'selfie', input: 'input_1', dtype: 'float32', shape: [1, 256, 256, 3],
    range: [0, 1], outputs: ['activation_10', 'segment_add'] },
];
const CASES = [{ pattern: 'noise', seed: 1 }, { pattern: 'gradient', seed: 0 }];
const SAMPLES = 1000;

// lowbias32 of the element index mixed with the seed; the top 24 bits give u in [0, 1).
function noise(i, seed) {
  let x = (i + Math.imul(seed, 0x9e3779b9)) >>> 0;
  x ^= x >>> 16; x = Math.imul(x, 0x7feb352d) >>> 0;
  x ^= x >>> 15; x = Math.imul(x, 0x846ca68b) >>> 0;
  x ^= x >>> 16;
  return (x >>> 8) / 16777216;
}

function unit(pattern, seed, shape, i) {
  if (pattern === 'noise') return noise(i, seed);
  const [, h, w, c] = shape;
  const ch = i % c, px = Math.floor(i / c) % w, py = Math.floor(i / (c * w)) % h;
  return 0.6 * px / (w - 1) + 0.3 * py / (h - 1) + 0.05 * ch;
}

function makeInput(input, kase) {
  const n = input.shape.reduce((a, b) => a * b, 1);
  const [lo, hi] = input.range;
  const data = input.dtype === 'int32' ? new Int32Array(n) : new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const v = lo + unit(kase.pattern, kase.seed, input.shape, i) * (hi - lo);
    data[i] = input.dtype === 'int32' ? Math.floor(v + 0.5) : v;
  }
  return tf.tensor(data, input.shape, input.dtype);
}

function gcd(a, b) { return b ? gcd(b, a % b) : a; }

// A stride coprime with the channel count so the samples visit every channel.
function sampleStride(n, channels) {
  if (n <= SAMPLES) return 1;
  let k = Math.ceil(n / SAMPLES);
  while (gcd(k, channels) !== 1) k++;
  return k;
}

function loadModel(dir) {
  const json = JSON.parse(fs.readFileSync(path.join(dir, 'model.json'), 'utf8'));
  const weightList = [];
  const buffers = [];
  for (const group of json.weightsManifest) {
    weightList.push(...group.weights);
    for (const p of group.paths) buffers.push(fs.readFileSync(path.join(dir, p)));
  }
  const all = Buffer.concat(buffers);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  return converter.loadGraphModel({
    load: async () => ({ modelTopology: json.modelTopology, format: json.format,
      generatedBy: json.generatedBy, convertedBy: json.convertedBy, signature: json.signature,
      userDefinedMetadata: json.userDefinedMetadata, weightSpecs: weightList, weightData }),
  });
}

async function main() {
  wasm.setWasmPaths(path.join(path.dirname(require.resolve('@tensorflow/tfjs-backend-wasm')), '/'));
  await tf.setBackend('wasm');
  fs.mkdirSync(outDir, { recursive: true });
  for (const input of MODELS) {
    const model = await loadModel(path.join(modelsDir, input.name));
    const record = { model: input.name, backend: tf.getBackend(), tfjs: tf.version_core,
      input: input.input, dtype: input.dtype, shape: input.shape, range: input.range, cases: [] };
    for (const kase of CASES) {
      const x = makeInput(input, kase);
      const ys = [].concat(model.execute({ [input.input]: x }, input.outputs));
      const outputs = {};
      input.outputs.forEach((name, k) => {
        const y = ys[k];
        const v = y.dataSync();
        const stride = sampleStride(v.length, y.shape[y.shape.length - 1]);
        const values = [];
        for (let i = 0; i < v.length; i += stride) values.push(v[i]);
        let absSum = 0;
        for (let i = 0; i < v.length; i++) absSum += Math.abs(v[i]);
        outputs[name] = { shape: y.shape, stride, abs_sum: absSum, values };
      });
      record.cases.push({ pattern: kase.pattern, seed: kase.seed, outputs });
      tf.dispose([x, ...ys]);
    }
    const file = path.join(outDir, `${input.name}.json`);
    fs.writeFileSync(file, JSON.stringify(record) + '\n');
    console.log(`${file}: ${input.outputs.length} outputs x ${CASES.length} inputs`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
