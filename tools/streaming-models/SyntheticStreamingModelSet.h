#pragma once
// Streaming model sets with the real interfaces and tiny known compute, for tests.
//
// Voice activity ("silero-vad-unified-256ms-v6.0.0.mlmodelc"):
//   "audio_input" [1, 4160], "hidden_state" [1, 128], "cell_state" [1, 128] ->
//   "vad_output" [1, 1]        the mean absolute level of the 4,096 chunk samples (after the
//                              64 context samples), clipped to 0 ... 1;
//   "new_hidden_state" [1, 128] hidden_state + 1;
//   "new_cell_state" [1, 128]   every value the mean of the 64 context samples.
// With `outputSuffix` the outputs are named "VAD_OUTPUT_0", "NEW_HIDDEN_STATE_0" and
// "NEW_CELL_STATE_0" (found by the detector's case-blind lookup).

//
// The recognizers' sets read the tone bursts of SyntheticAsrModelSet::toneBursts (one 80 ms
// burst per symbol on the 1,280-sample frame grid; symbol k has mean square 0.01 k). A burst
// yields its symbol's token once; a symbol repeated right after itself is not told apart.
//
// End of utterance (one chunk size per folder: "streaming_encoder.mlmodelc",
// "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"):
//   encoder  "audio_signal" [1, 128, F] log-mel, "audio_length", "pre_cache" [1, 128, P],
//            "cache_last_channel" [17, 1, 70, 512], "cache_last_time" [17, 1, 512, 8],
//            "cache_last_channel_len" [1] int32 ->
//            "encoded_output" [1, 512, T]: frame t's level (the largest log-mel value of mel
//            frame 8t + 4, the one centred in the t-th 80 ms of the chunk) in channel 0;
//            every "new_..." cache the old one + 1.
//   decoder  "targets" [1, 1], "h_in"/"c_in" [1, 1, 640] -> "decoder" [1, 640, 1] (the token id
//            in every channel), "h_out" (h_in + 1), "c_out" (c_in).
//   joint    "encoder_step" [1, 512, 1], "decoder_step" [1, 640, 1] -> "token_id" [1, 1, 1]: the
//            symbol whose level is nearest; blank (1026) when that symbol is the last token;
//            on silence blank before any token and the end-of-utterance token 1024 after one.
// Nemotron ("preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
// "joint.mlmodelc", "tokenizer.json", "metadata.json" with the sizes' geometry):
//   preprocessor "audio" [1, N] -> "mel" [1, 128, N / 160]: each 160-sample hop's mean square
//            in every bin.
//   encoder  "mel" [1, 128, total], "mel_length", "cache_channel", "cache_time", "cache_len" ->
//            "encoded" [1, 16, chunk frames / 8]: the mean of each 8 new mel frames (after the
//            cached ones) times an int8 embedding whose channel 0 is 1; caches + 1.
//   decoder  "token" [1, 1], "h_in"/"c_in" [2, 1, 640] -> "decoder_out" [1, 640, 1] (the token),
//            "h_out" (h_in + 1), "c_out" (c_in).
//   joint    "encoder" [1, 16, 1], "decoder" [1, 640, 1] -> "logits" [1, 1, 1025]: 1 at the
//            nearest symbol's token (at the blank 1024 on silence or a repeat), 0 elsewhere.
// Symbol k is token 100 + k with the text SyntheticAsrModelSet::tokenText(k) in both sets.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelmora::tools {

struct SyntheticStreamingModelSet {
  static std::int64_t tokenId(int symbol) { return 100 + symbol; }

  // Writes folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc".
  static void writeVad(const std::filesystem::path& folder, bool outputSuffix = false);
  // One end-of-utterance model folder for a chunk of 160, 320 or 1280 ms.
  static void writeEou(const std::filesystem::path& folder, int chunkMs);
  // One Nemotron model folder for a chunk of 560 or 1120 ms.
  static void writeNemotron(const std::filesystem::path& folder, int chunkMs);
  // The repository layouts as the hub serves them: root / "160ms", "320ms", "1280ms", and
  // root / "nemotron_coreml_560ms", "nemotron_coreml_1120ms".
  static void writeEouRepository(const std::filesystem::path& root);
  static void writeNemotronRepository(const std::filesystem::path& root);
};

}  // namespace kelmora::tools
