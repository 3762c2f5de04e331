/*
 * Writes two Core ML programs in which a speaker is simply a tone of a known frequency, and
 * renders audio that contains those tones. Both programs start with the same detector, which marks
 * for each frame which of the two tones is present. The segmentation program turns the marks into
 * class scores, and the embedding program averages them under a mask. The renderer uses the same
 * frequencies and amplitude as the detector's filters and threshold, so these have to change
 * together.
 */
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

#include <cmath>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t window = 160000;
using Set = SyntheticDiarizerModelSet;

// Cosine and sine filters of both tones, Hann-windowed: weight [4, 1, 991].
std::vector<double> bandFilters() {
  // The order is A cosine, A sine, B cosine, B sine. The detector's pair sum relies on it.
  std::vector<double> w;
  for (double hz : {Set::speakerAHz, Set::speakerBHz})
    for (int phase = 0; phase < 2; ++phase)
      for (std::int64_t n = 0; n < Set::frameLength; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2 * pi * double(n) / double(Set::frameLength - 1));
        const double angle = 2 * pi * hz * double(n) / 16000.0;
        w.push_back(hann * (phase == 0 ? std::cos(angle) : std::sin(angle)));
      }
  return w;
}

// Energy of a full frame of the tone, as the filters see it.
double fullFrameEnergy() {
  // Against a filter in phase with it, a tone gives amplitude x (sum of the window) / 2. For 991
  // samples the window sums to 495, so the magnitude is 247.5 times the amplitude. Squaring it
  // matches the sum of the squared cosine and sine outputs, which hardly depends on the tone's
  // phase.
  double sum = 0;
  for (std::int64_t n = 0; n < Set::frameLength; ++n)
    sum += 0.5 - 0.5 * std::cos(2 * pi * double(n) / double(Set::frameLength - 1));
  const double magnitude = Set::toneAmplitude * sum / 2;
  return magnitude * magnitude;
}

// x [batch, 1, 160000] -> "name" [batch, 2, 589]: 1.0 where a speaker's band is on.
std::string bandIndicators(MilBuilder& b, const std::string& x, std::int64_t batch) {
  b.constant("filters", "fp32", {4, 1, Set::frameLength}, bandFilters());
  b.constInts("stride", {Set::frameStep});
  b.constString("valid", "valid");
  b.op("conv", {{"fp32", {batch, 4, Set::frames}, "bands"}},
       {{"x", x}, {"weight", "filters"}, {"strides", "stride"}, {"pad_type", "valid"}});
  b.op("square", {{"fp32", {batch, 4, Set::frames}, "power"}}, {{"x", "bands"}});
  // A convolution of width 1 used as a matrix: the first row adds channels 0 and 1 (tone A), the
  // second adds 2 and 3 (tone B).
  b.constant("pair_sum", "fp32", {2, 4, 1}, {1, 1, 0, 0, 0, 0, 1, 1});
  b.op("conv", {{"fp32", {batch, 2, Set::frames}, "energy"}}, {{"x", "power"}, {"weight", "pair_sum"}});
  // A quarter of the energy is half the magnitude. As the window is symmetric, a tone that covers
  // just half a frame reaches about that value, so a mark switches roughly where the tone's edge
  // passes the middle of the frame. Silence has energy 0 and stays off.
  b.constFloat("threshold", 0.25 * fullFrameEnergy());
  b.op("greater", {{"bool", {batch, 2, Set::frames}, "on"}}, {{"x", "energy"}, {"y", "threshold"}});
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp32", {batch, 2, Set::frames}, "indicators"}}, {{"dtype", "to_float"}, {"x", "on"}});
  return "indicators";
}

void writeSegmentation(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("audio", "fp32", {1, 1, window});
  const auto on = bandIndicators(b, "audio", 1);
  b.constInts("frames_last", {0, 2, 1});
  b.op("transpose", {{"fp32", {1, Set::frames, 2}, "per_frame"}}, {{"perm", "frames_last"}, {"x", on}});
  // The end indexes are exclusive, so each slice keeps a last axis of size 1 that the concat can
  // join again.
  b.constInts("a_begin", {0, 0, 0});
  b.constInts("a_end", {1, Set::frames, 1});
  b.constInts("b_begin", {0, 0, 1});
  b.constInts("b_end", {1, Set::frames, 2});
  b.op("slice_by_index", {{"fp32", {1, Set::frames, 1}, "a"}}, {{"begin", "a_begin"}, {"end", "a_end"}, {"x", "per_frame"}});
  b.op("slice_by_index", {{"fp32", {1, Set::frames, 1}, "b"}}, {{"begin", "b_begin"}, {"end", "b_end"}, {"x", "per_frame"}});
  // The product is 1 only when both speak. The linear layer needs it, since "A alone" cannot be
  // told from "A and B" by a and b separately with these 0 and 1 scores.
  b.op("mul", {{"fp32", {1, Set::frames, 1}, "ab"}}, {{"x", "a"}, {"y", "b"}});
  b.constInt("feature_axis", 2);
  b.op("concat", {{"fp32", {1, Set::frames, 3}, "features"}}, {{"values", "(a, b, ab)"}, {"axis", "feature_axis"}});
  // Class scores from (a, b, ab): none, A, B, -, A+B, -, -.
  b.constant("class_weight", "fp32", {7, 3},
             {-1, -1, 1,  1, 0, -1,  0, 1, -1,  0, 0, 0,  0, 0, 1,  0, 0, 0,  0, 0, 0});
  // The matching class scores 1 and the others 0 or -1. With A alone, (1, 0, 0) gives 0 for none,
  // 1 for A and 0 for B and A+B. With both, (1, 1, 1) gives 1 for A+B and 0 for none, A and B. The
  // three classes marked "-" stay at -1.
  b.constant("class_bias", "fp32", {7}, {1, 0, 0, -1, 0, -1, -1});
  b.op("linear", {{"fp32", {1, Set::frames, 7}, "segments"}},
       {{"x", "features"}, {"weight", "class_weight"}, {"bias", "class_bias"}});
  b.output("segments");
  b.save(bundle);
}

void writeEmbedding(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("waveform", "fp32", {3, window});
  b.input("mask", "fp32", {3, Set::frames});
  b.constInts("rows", {3, 1, window});
  b.op("reshape", {{"fp32", {3, 1, window}, "signal"}}, {{"shape", "rows"}, {"x", "waveform"}});
  const auto on = bandIndicators(b, "signal", 3);
  // The added middle axis lets one mask apply to both bands of its row.
  b.constInts("mask_rows", {3, 1, Set::frames});
  b.op("reshape", {{"fp32", {3, 1, Set::frames}, "mask3"}}, {{"shape", "mask_rows"}, {"x", "mask"}});
  b.op("mul", {{"fp32", {3, 2, Set::frames}, "weighted"}}, {{"x", on}, {"y", "mask3"}});
  b.constInts("frame_axis", {2});
  b.constBool("no_keep", false);
  b.op("reduce_sum", {{"fp32", {3, 2}, "band_sum"}}, {{"axes", "frame_axis"}, {"keep_dims", "no_keep"}, {"x", "weighted"}});
  b.constInts("mask_axis", {1});
  b.constBool("keep", true);
  b.op("reduce_sum", {{"fp32", {3, 1}, "mask_sum"}}, {{"axes", "mask_axis"}, {"keep_dims", "keep"}, {"x", "mask"}});
  // Keeps an all-zero mask from dividing by zero; its profile is then 0. For ordinary masks the
  // effect is negligible: 80 marked frames out of 100 selected still give about 0.8.
  b.constFloat("epsilon", 1e-6);
  b.op("add", {{"fp32", {3, 1}, "denominator"}}, {{"x", "mask_sum"}, {"y", "epsilon"}});
  b.op("real_div", {{"fp32", {3, 2}, "profile"}}, {{"x", "band_sum"}, {"y", "denominator"}});
  std::vector<double> spread(256 * 2);
  // Dimensions 0 to 127 repeat A's share and 128 to 255 repeat B's. A row with A alone and a row
  // with B alone therefore have no dimension in common and are orthogonal.
  for (int j = 0; j < 256; ++j) spread[static_cast<std::size_t>(j * 2 + (j < 128 ? 0 : 1))] = 1.0;
  b.constant("spread", "fp32", {256, 2}, spread);
  b.op("linear", {{"fp32", {3, 256}, "embedding"}}, {{"x", "profile"}, {"weight", "spread"}});
  b.output("embedding");
  b.save(bundle);
}

}  // namespace

void SyntheticDiarizerModelSet::write(const fs::path& folder) {
  fs::create_directories(folder);
  writeSegmentation(folder / "pyannote_segmentation.mlmodelc");
  writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

std::vector<float> SyntheticDiarizerModelSet::render(const std::vector<Span>& spans, double totalSeconds) {
  const auto total = static_cast<std::int64_t>(std::llround(totalSeconds * 16000.0));
  // A negative duration gives an empty result; the loop below then has nothing to do, because end
  // falls below begin.
  std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(total, 0)), 0.0f);
  for (const auto& span : spans) {
    // Spans are clipped to the recording and the end is exclusive, so two spans that meet at 0.5 s
    // share no sample: one stops before 8,000 and the next starts there.
    const auto begin = std::max<std::int64_t>(0, std::llround(span.startSeconds * 16000.0));
    const auto end = std::min<std::int64_t>(total, std::llround(span.endSeconds * 16000.0));
    for (std::int64_t n = begin; n < end; ++n) {
      // Time counts from the start of the recording, not of the span, so a tone keeps its phase
      // across adjoining spans. Overlapping spans add up without clamping.
      const double t = double(n) / 16000.0;
      double v = 0;
      if (span.speakerA) v += toneAmplitude * std::sin(2 * pi * speakerAHz * t);
      if (span.speakerB) v += toneAmplitude * std::sin(2 * pi * speakerBHz * t);
      samples[static_cast<std::size_t>(n)] += static_cast<float>(v);
    }
  }
  return samples;
}

}  // namespace kelmora::tools
