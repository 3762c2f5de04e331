#pragma once
// Small stand-ins for the streaming diarizers' models, driven by pure tones: 300, 700, 1300
// and 2500 Hz are speakers 0 to 3.
//
// Sortformer (fast-preset shapes): the chunk's log-mel frames are pooled eight to a frame;
// an embedding holds the mean log-mel of each tone's bands in its first four values, and slot
// k is active while tone k sounds. Cache and FIFO rows go through the same function, and the
// predictions are packed by the cache, FIFO and chunk lengths.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace kelmora::tools {

struct SyntheticStreamingDiarizerModels {
  static constexpr std::array<double, 4> toneHz{300.0, 700.0, 1300.0, 2500.0};
  static constexpr double toneAmplitude = 0.3;

  struct Span {
    double startSeconds, endSeconds;
    int speaker;
  };

  // DIR/ls-eend/<VARIANT>/... for the four variants, DIR/packages/ls_eend_step.mlpackage,
  // DIR/sortformer/Sortformer_v2.1.mlmodelc (float32 outputs named "..._out"),
  // DIR/sortformer/Sortformer_v2.mlmodelc (float16 embeddings, names without "_out") and the
  // source package DIR/packages/Sortformer_v2.1.mlpackage.
  static void write(const std::filesystem::path& folder);
  // LS-EEND step model of one variant: DIR/ls-eend/<VARIANT>/<name>.mlmodelc and .json (8 kHz,
  // 23 mels, context 7, subsampling 10, delay 2, 6 tracks of which 1-4 are speakers 0-3).
  // Track k + 1 follows the normalised log-mel of tone k's bands at the frame's centre, delayed
  // through the top buffer by two steps; `package` writes the source package instead.
  static void writeLSEEND(const std::filesystem::path& modelPath, bool package);
  static std::string lseendMetadata();
  static void writeSortformer(const std::filesystem::path& bundle, bool halfEmbeddings, bool package);
  // Tones of the spans at `sampleRate`, `totalSeconds` long.
  static std::vector<float> render(const std::vector<Span>& spans, double totalSeconds, double sampleRate = 16000);
};

}  // namespace kelmora::tools
