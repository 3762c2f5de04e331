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

#include <filesystem>

namespace kelmora::tools {

struct SyntheticStreamingModelSet {
  // Writes folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc".
  static void writeVad(const std::filesystem::path& folder, bool outputSuffix = false);
};

}  // namespace kelmora::tools
