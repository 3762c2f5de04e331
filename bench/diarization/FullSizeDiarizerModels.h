#pragma once
// Writes the diarizer's two models at their published sizes with random weights, as ML
// Program bundles with the real interfaces:
//
//   "pyannote_segmentation.mlmodelc"  "audio" [1, 1, 160000] -> "segments" [1, 589, 7]
//     80 sinc-style filters of 251 taps at stride 10, |x|; two 5-tap convolutions of 60
//     channels; each of the three stages 3-to-1 pooling, instance norm and leaky ReLU;
//     4 bidirectional LSTM layers of 128; two linear layers of 128; 7 classes (softmax).
//   "wespeaker_v2.mlmodelc"  "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]
//     an 80-band log filter bank in the model (25 ms frames every 10 ms, mean-normalised),
//     ResNet34 with 32/64/128/256 channels in 3/4/6/3 basic blocks (batch norm folded, ReLU),
//     mask-weighted statistics pooling and a linear layer to 256 values.
//
// The offline set (`writeOffline`), on the same networks:
//
//   "Segmentation.mlmodelc"  "audio" [1-32, 1, 160000] (a declared range) -> "segments"
//     [batch, 589, 7], logits of the network above with max pooling
//   "FBank.mlmodelc"         "audio" [1, 1, 160000] -> "fbank_features" [1, 998, 80], the filter bank
//   "Embedding.mlmodelc"     "fbank_features", "weights" [1, 589] -> "embedding" [1, 256], ResNet34
//   "PldaRho.mlmodelc"       "embedding" [1-32, 256] -> "rho" [batch, 128]: centring, 256 -> 128
//     projection, length normalisation, 128 x 128 rotation
//   "plda-parameters.json"   the caller's text (128 psi values)
//
// `poolingOp` is the MIL op of the segmentation front end's 3-to-1 pooling ("max_pool"), or
// empty to take every third frame instead where the runtime has no pooling.

#include <filesystem>
#include <string>

namespace kelmora::bench {

struct FullSizeDiarizerModels {
  // Writes both bundles into `folder`.
  static void write(const std::filesystem::path& folder, const std::string& poolingOp);
  // Writes the offline set into `folder`.
  static void writeOffline(const std::filesystem::path& folder, const std::string& pldaParametersJson);
  // Multiply-add work of one prediction, in floating-point operations (2 per multiply-add),
  // counting convolutions, recurrences and linear layers.
  static double segmentationFlops();
  static double embeddingFlops();
  // One window's filter bank, and one embedding from it (the offline models).
  static double filterBankFlops();
  static double resnetFlops();
};

}  // namespace kelmora::bench
