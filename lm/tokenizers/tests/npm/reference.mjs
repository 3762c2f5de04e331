// Runs the reference implementations for the tokenizer tests.
//   node reference.mjs REQUEST.json  ->  result JSON on standard output
// Requests:
//   {"op": "encode", "folder": DIR, "texts": [base64 UTF-8 bytes...]}
//     -> {"results": [{"ids": [...], "plain": [...], "decoded": TEXT, "decodedSkip": TEXT}]}
//        ("ids" with special tokens added, "plain" without)
//   {"op": "render", "template": TEXT, "contexts": [{...}, ...]}
//     -> {"results": [{"text": TEXT} | {"error": MESSAGE}]}
import fs from "node:fs";
import path from "node:path";
import { Tokenizer } from "@huggingface/tokenizers";
import { Template } from "@huggingface/jinja";

const request = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
let output;
if (request.op === "encode") {
  const read = (name) => JSON.parse(fs.readFileSync(path.join(request.folder, name), "utf8"));
  const tokenizer = new Tokenizer(read("tokenizer.json"), read("tokenizer_config.json"));
  output = {
    results: request.texts.map((b64) => {
      const text = Buffer.from(b64, "base64").toString("utf8");
      // The reference leaves a word-level model's unknown words without an id (null);
      // they are reported as -1 and not decoded.
      const clean = (list) => list.map((id) => (id === null || id === undefined ? -1 : id));
      const ids = clean(tokenizer.encode(text, { add_special_tokens: true }).ids);
      const plain = clean(tokenizer.encode(text, { add_special_tokens: false }).ids);
      // The reference refuses to decode an empty list; its text is empty.
      const decode = (skip) =>
        ids.includes(-1) ? null : ids.length ? tokenizer.decode(ids, { skip_special_tokens: skip }) : "";
      return { ids, plain, decoded: decode(false), decodedSkip: decode(true) };
    }),
  };
} else if (request.op === "render") {
  let template = null, parseError = null;
  try {
    template = new Template(request.template);
  } catch (e) {
    parseError = String(e && e.message ? e.message : e);
  }
  output = {
    results: request.contexts.map((context) => {
      if (parseError !== null) return { error: parseError };
      try {
        return { text: template.render(context) };
      } catch (e) {
        return { error: String(e && e.message ? e.message : e) };
      }
    }),
  };
} else {
  throw new Error("unknown op " + request.op);
}
process.stdout.write(JSON.stringify(output));
