#pragma once
// Tiny model sets with the real interfaces of the three extra recognition pipelines, as real
// ML Program bundles with known compute, so that generated recordings have known transcripts.
//
// Cohere (CohereFixture::write): "cohere_encoder.mlmodelc", both cache-external decoders and
// "vocab.json" in one folder.
//   encoder  "input_features" [1, 128, 3500], "feature_length" [1] -> "hidden_states"
//            [1, 438, 16]: channel c is the 8-frame mean of mel band 8c.
//   decoder  the pipeline's inputs (fp16 caches [1, 8, 108, 128]) -> "logits" [1, 16384], a
//            one-hot of table[position_ids + 108 × shift], where shift = the number of valid
//            encoder frames whose channel 2 (band 16, ~400 Hz) is positive, at most 15; each
//            "_out" cache is its input with row position_ids set to 1. A step whose caches do
//            not hold one written row per earlier step, or whose self mask does not allow
//            exactly positions 0 ... step, emits "▁unfed" instead.
//   A 400 Hz burst over k whole 8-frame blocks (burst(): 200 samples in from the block edges)
//   gives sentence k: "Hello world price€ <k in words>".
//
// Qwen3-ASR (Qwen3Fixture::write): the f32 or int8 encoder and stateful decoder, "vocab.json"
// (byte-level alphabet) and a sparse "qwen3_asr_embeddings.bin" (header and the prompt rows).
//   encoder  "mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024]: the window's symbol
//            (from the band with the highest mean) in channel 0 of frame 0, 1 in channel 1 of
//            every frame, 1 in channel 4 of frame 0. The int8 encoder reads its band table
//            through constexpr_affine_dequantize.
//   decoder  stateful (state "rows" fp16 [1, 512, 8], the first 8 channels of each position);
//            "logits" [1, 151936], a one-hot of the next token. Prompt rows (embeddings of
//            prompt ids, audio frames) carry 1 in channel 1; the first id of a language's
//            instruction ids carries the language's number (1-30) in channel 2. With k = the
//            positions so far minus the prompt rows: k = 0 "language", k = 1 <asr_text>,
//            k = 2 the language word ("en:" or "auto:"), k >= 3 the symbol of one-second window
//            k - 3, or <|im_end|> past the last window or at silence.
//   One second of toneFrequency(s) per symbol gives "<code>: <word of s> ...".
//
// Mandarin CTC (ZhCtcFixture::write): "Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc",
// "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc", "vocab.json" (7,000 strings).
//   preprocessor  mean square of each 1,280-sample frame -> "mel" [1, 1, 188], "mel_length"
//   encoders      "encoder_output" = "mel" (the int8 one through a dequantized scale)
//   decoder       "ctc_logits" [1, 188, 7001]: a one-hot of the symbol whose level is nearest to
//                 the frame's (blank 7000 on silence).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::tools {

// Samples of a `hertz` sine of amplitude `amplitude` written into `samples` from `start`.
void addTone(std::vector<float>& samples, std::int64_t start, std::int64_t count, double hertz, double amplitude);

struct CohereFixture {
  static constexpr int maxShift = 15;
  static constexpr double toneHertz = 400.0;
  // Writes the encoder, both decoders and the vocabulary into `folder`.
  static void write(const std::filesystem::path& folder);
  // The generated ids and the text of sentence `shift`.
  static std::vector<std::int32_t> tokenIds(int shift);
  static std::string transcript(int shift);
  // `leadBlocks` of silence, a burst of `blocks` 8-frame blocks, then silence to `totalSamples`.
  static std::vector<float> burst(int leadBlocks, int blocks, std::int64_t totalSamples);
};

struct Qwen3Fixture {
  static constexpr int symbolCount = 12;
  static constexpr std::int64_t languageWordBase = 120000;
  static constexpr std::int64_t symbolBase = 130000;
  static constexpr std::int64_t languageToken = 11528;
  // Writes the set; int8 selects the quantized encoder; packages writes the two models as
  // uncompiled ".mlpackage" folders.
  static void write(const std::filesystem::path& folder, bool int8, bool packages = false);
  // Writes only the sparse embedding table (for a model cache filled from the hub).
  static void writeEmbeddings(const std::filesystem::path& file);
  static double toneFrequency(int symbol);
  static std::string word(int symbol);  // as text ("alpha", ..., "你好")
  // One second per symbol (0 = silence).
  static std::vector<float> tones(const std::vector<int>& symbols);
  // "<code>: word word ..." ("auto" without a language), up to the first silent second.
  static std::string transcript(const std::string& languageCode, const std::vector<int>& symbols);
};

struct ZhCtcFixture {
  static constexpr int symbolCount = 12;
  static constexpr std::int64_t frame = 1280;
  static void write(const std::filesystem::path& folder);
  static std::int64_t tokenId(int symbol);
  static std::string tokenText(int symbol);
  static double level(int symbol);
  // 16 kHz samples: silence with one frame-long burst per (frame, symbol).
  static std::vector<float> bursts(const std::vector<std::pair<std::int64_t, int>>& bursts, std::int64_t totalSamples);
};

}  // namespace kelmora::tools
