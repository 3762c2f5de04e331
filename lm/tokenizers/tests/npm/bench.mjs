// Encode throughput of the reference implementation, for bench/tokenizers.
//   node bench.mjs FOLDER TEXTFILE REPEATS -> {"seconds": [...], "tokens": N}
// Loading is not timed; each repeat encodes the whole text once.
import fs from "node:fs";
import path from "node:path";
import { Tokenizer } from "@huggingface/tokenizers";

const [folder, textFile, repeats] = process.argv.slice(2);
const read = (name) => JSON.parse(fs.readFileSync(path.join(folder, name), "utf8"));
const tokenizer = new Tokenizer(read("tokenizer.json"), read("tokenizer_config.json"));
const text = fs.readFileSync(textFile, "utf8");
const seconds = [];
let tokens = 0;
for (let i = 0; i < Number(repeats); ++i) {
  const start = process.hrtime.bigint();
  tokens = tokenizer.encode(text, { add_special_tokens: false }).ids.length;
  seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
}
process.stdout.write(JSON.stringify({ seconds, tokens }));
