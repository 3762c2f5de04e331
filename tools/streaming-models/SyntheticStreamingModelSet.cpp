/*
 * Writes small Core ML programs for voice activity, end-of-utterance and Nemotron streaming
 * recognition, whose outputs can be worked out from the loudness of the input. In both recognizers
 * the encoder puts a frame's level in channel 0, the decoder repeats its input token in every
 * channel, and the joint weighs the two through nearestClass to pick a token or blank. The
 * programs of a set therefore depend on one another's channel layout and token ids. Many state
 * tensors come back plus one, which shows whether a caller carries them from chunk to chunk.
 */
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/infrastructure/AudioMelSpectrogram.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

void SyntheticStreamingModelSet::writeVad(const fs::path& folder, bool outputSuffix) {
  // Both the op that makes an output and the b.output call go through this, so the two spellings
  // agree: vad_output becomes VAD_OUTPUT_0 with the suffix and stays as it is without.
  auto name = [&](const std::string& base) {
    if (!outputSuffix) return base;
    std::string upper = base;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper + "_0";
  };
  MilBuilder b(Dialect::program13, "ios18");
  b.input("audio_input", "fp32", {1, 4160});
  b.input("hidden_state", "fp32", {1, 128});
  b.input("cell_state", "fp32", {1, 128});
  // The input is 64 samples of context followed by the chunk's 4096; the voice activity value
  // comes from the chunk alone.
  b.constInts("chunk_begin", {0, 64});
  b.constInts("chunk_end", {1, 4160});
  b.op("slice_by_index", {{"fp32", {1, 4096}, "chunk"}}, {{"begin", "chunk_begin"}, {"end", "chunk_end"}, {"x", "audio_input"}});
  b.op("abs", {{"fp32", {1, 4096}, "magnitude"}}, {{"x", "chunk"}});
  b.constInts("sample_axis", {1});
  b.constBool("keep", true);
  b.op("reduce_mean", {{"fp32", {1, 1}, "level"}}, {{"axes", "sample_axis"}, {"keep_dims", "keep"}, {"x", "magnitude"}});
  b.constFloat("low", 0.0);
  b.constFloat("high", 1.0);
  // The mean magnitude serves as the probability: a chunk of samples at 0.25 or -0.25 reports
  // 0.25. The upper bound matters for samples beyond full scale.
  b.op("clip", {{"fp32", {1, 1}, name("vad_output")}}, {{"alpha", "low"}, {"beta", "high"}, {"x", "level"}});
  b.constFloat("one", 1.0);
  // Counts calls: a hidden state begun at zero holds 3 everywhere after three chunks, provided the
  // caller hands it back each time.
  b.op("add", {{"fp32", {1, 128}, name("new_hidden_state")}}, {{"x", "hidden_state"}, {"y", "one"}});
  b.constInts("context_begin", {0, 0});
  b.constInts("context_end", {1, 64});
  b.op("slice_by_index", {{"fp32", {1, 64}, "context"}}, {{"begin", "context_begin"}, {"end", "context_end"}, {"x", "audio_input"}});
  b.op("reduce_mean", {{"fp32", {1, 1}, "context_mean"}}, {{"axes", "sample_axis"}, {"keep_dims", "keep"}, {"x", "context"}});
  b.constant("zeros", "fp32", {1, 128}, std::vector<double>(128, 0.0));
  // Adding zeros spreads the single context mean over all 128 values by broadcasting. The new cell
  // state thus shows which context the caller put before the chunk, and does not build on the
  // incoming cell state.
  b.op("add", {{"fp32", {1, 128}, name("new_cell_state")}}, {{"x", "context_mean"}, {"y", "zeros"}});
  b.output(name("vad_output"));
  b.output(name("new_hidden_state"));
  b.output(name("new_cell_state"));
  fs::create_directories(folder);
  b.save(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
}

namespace {

using Asr = SyntheticAsrModelSet;
constexpr int symbols = Asr::symbolCount;
// The recognizers number their special tokens differently: 1024 ends an utterance in one and is
// blank in the other. These ids lie past the filler vocabulary, which stops at 1023.
constexpr std::int64_t blank = 1026, eou = 1024, nemotronBlank = 1024, nemotronWidth = 16;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  // A stream that could not be opened is in a failed state too, so this check covers that case as
  // well.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeVocabulary(const fs::path& file, std::int64_t ids) {
  nlohmann::json vocabulary = nlohmann::json::object();
  for (std::int64_t id = 0; id < ids; ++id) vocabulary[std::to_string(id)] = "\xE2\x96\x81t" + std::to_string(id);
  // Has to follow the filler loop, whose entry for the same id it replaces with the symbol's own
  // text.
  for (int k = 1; k <= symbols; ++k) vocabulary[std::to_string(SyntheticStreamingModelSet::tokenId(k))] = Asr::tokenText(k);
  writeText(file, vocabulary.dump());
}

// The level the end-of-utterance encoder reports for an 80 ms frame holding symbol k (0:
// silence), computed with the recognizer's own mel front end.
double eouLevel(int symbol) {
  kelmora::AudioMelSpectrogram mel({.sampleRate = 16000, .nMels = 128, .nFFT = 512, .hopLength = 160, .winLength = 400,
                                    .preemph = 0.97f, .padTo = 1, .logFloor = 0x1p-24f,
                                    .logFloorMode = kelmora::AudioMelSpectrogram::LogFloorMode::additive,
                                    .windowPeriodic = false});
  // 2560 samples are 160 ms, twice the frame being measured, so the mel frame read below lies well
  // inside the audio.
  const auto audio = symbol == 0 ? std::vector<float>(2560, 0.0f) : Asr::toneBursts({{0, symbol}}, 2560);
  const auto flat = mel.computeFlat(audio, 0.0f);
  // Log-mel levels are negative in silence, so the search starts far below them instead of at 0.
  float best = -1e30f;
  // The mel is laid out band by band, so frame 4 of a band is at bin * numFrames + 4. That frame,
  // at sample 4 * 160 = 640, is the middle of an 80 ms frame. Taking the maximum over the bands
  // there repeats what writeEou's encoder does; if the two differed, the joint's centers would no
  // longer match the levels it receives.
  for (int bin = 0; bin < 128; ++bin) best = std::max(best, flat.mel[static_cast<std::size_t>(bin * flat.numFrames + 4)]);
  return best;
}

// "level" [1, 1, 1] of a frame, "previous" [1, 1, 1] the decoder's last token -> the nearest
// class (0 silence, k symbol k) as "class" [1, 1, 1] int32 and its token as "candidate".
void nearestClass(MilBuilder& b, const std::vector<double>& centers, const std::vector<double>& tokens) {
  // Reads "level" and "previous" by name, so the caller has to define both first. centers and
  // tokens run in parallel, with silence at index 0.
  const auto classes = static_cast<std::int64_t>(centers.size());
  b.constant("centers", "fp32", {1, 1, classes}, centers);
  b.op("sub", {{"fp32", {1, 1, classes}, "distance"}}, {{"x", "level"}, {"y", "centers"}});
  b.op("square", {{"fp32", {1, 1, classes}, "distance2"}}, {{"x", "distance"}});
  // The negative factor turns the smallest distance into the largest score for the argmax. With
  // centers 0, 1 and 2 and a level of 1.2, the scores are about -1440, -40 and -640, so class 1
  // wins.
  b.constFloat("sharpness", -1.0e3);
  b.op("mul", {{"fp32", {1, 1, classes}, "scores"}}, {{"x", "distance2"}, {"y", "sharpness"}});
  b.op("reduce_argmax", {{"int32", {1, 1, 1}, "class"}},
       {{"axis", b.constInt("class_axis", 2)}, {"keep_dims", b.constBool("keep", true)}, {"x", "scores"}});
  b.constant("token_table", "int32", {classes}, tokens);
  // writeNemotron's joint uses table_axis again after this call, so the name is relied on outside.
  b.constInt("table_axis", 0);
  b.op("gather", {{"int32", {1, 1, 1}, "candidate"}}, {{"axis", "table_axis"}, {"indices", "class"}, {"x", "token_table"}});
  b.constString("to_float", "fp32");
  // The decoder passes its token on as float32, so the candidate is cast before the two are
  // compared. Exact equality works because float32 holds small whole numbers exactly.
  b.op("cast", {{"fp32", {1, 1, 1}, "candidate_value"}}, {{"dtype", "to_float"}, {"x", "candidate"}});
  b.op("equal", {{"bool", {1, 1, 1}, "repeated"}}, {{"x", "candidate_value"}, {"y", "previous"}});
}

void firstChannel(MilBuilder& b, const std::string& from, const std::string& to, const std::string& stem) {
  // stem names the two slice constants and must differ between calls on one builder.
  b.constInts(stem + "_begin", {0, 0, 0});
  b.constInts(stem + "_end", {1, 1, 1});
  b.op("slice_by_index", {{"fp32", {1, 1, 1}, to}}, {{"begin", stem + "_begin"}, {"end", stem + "_end"}, {"x", from}});
}

// "decoder"-like output [1, 640, 1] holding the token in every channel; h + 1, c unchanged.
void tokenDecoder(MilBuilder& b, const std::string& tokenInput, const std::string& out, std::int64_t layers) {
  // The caller has to declare h_in and c_in with the same number of layers first. Given token 7,
  // the output holds 7.0 in all 640 channels, so the joint can read the last token from channel 0.
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp32", {1, 1}, "token_value"}}, {{"dtype", "to_float"}, {"x", tokenInput}});
  b.constInts("column", {1, 1, 1});
  b.op("reshape", {{"fp32", {1, 1, 1}, "token_column"}}, {{"shape", "column"}, {"x", "token_value"}});
  b.constInts("reps", {1, 640, 1});
  b.op("tile", {{"fp32", {1, 640, 1}, out}}, {{"reps", "reps"}, {"x", "token_column"}});
  b.constFloat("one", 1.0);
  b.op("add", {{"fp32", {layers, 1, 640}, "h_out"}}, {{"x", "h_in"}, {"y", "one"}});
  b.op("identity", {{"fp32", {layers, 1, 640}, "c_out"}}, {{"x", "c_in"}});
  b.output(out);
  b.output("h_out");
  b.output("c_out");
}

void addOne(MilBuilder& b, const std::string& in, const std::string& out, const std::string& dtype,
            const std::vector<std::int64_t>& shape) {
  // The one-element constant broadcasts over the whole shape and takes the state's own dtype,
  // since lengths are int32 and caches float32. A state begun at zero holds n after n chunks.
  const auto one = b.constant(out + "_one", dtype, {1}, {1.0});
  b.op("add", {{dtype, shape, out}}, {{"x", in}, {"y", one}});
  b.output(out);
}

}  // namespace

// An unsupported chunkMs throws before any folder is made, so it leaves nothing behind.
void SyntheticStreamingModelSet::writeEou(const fs::path& folder, int chunkMs) {
  std::int64_t melFrames = 0, preCache = 0, outputFrames = 0;
  // The last centre frame, 8 * (outputFrames - 1) + 4, has to stay below melFrames, or the gather
  // would read past the chunk: 12 of 17, 28 of 64 and 124 of 129.
  if (chunkMs == 160) melFrames = 17, preCache = 16, outputFrames = 2;
  else if (chunkMs == 320) melFrames = 64, preCache = 9, outputFrames = 4;
  else if (chunkMs == 1280) melFrames = 129, preCache = 16, outputFrames = 16;
  else throw std::invalid_argument("the end-of-utterance chunks are 160, 320 or 1280 ms");
  fs::create_directories(folder);
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("audio_signal", "fp32", {1, 128, melFrames});
    b.input("audio_length", "int32", {1});
    b.input("pre_cache", "fp32", {1, 128, preCache});
    b.input("cache_last_channel", "fp32", {17, 1, 70, 512});
    b.input("cache_last_time", "fp32", {17, 1, 512, 8});
    b.input("cache_last_channel_len", "int32", {1});
    std::vector<double> centres;
    // An output frame stands for eight mel frames and is read at its middle: t = 0, 1 and 2 pick
    // mel frames 4, 12 and 20. eouLevel measures at the same offset of 4.
    for (std::int64_t t = 0; t < outputFrames; ++t) centres.push_back(double(8 * t + 4));
    b.constant("centre_frames", "int32", {outputFrames}, centres);
    b.op("gather", {{"fp32", {1, 128, outputFrames}, "centre_mel"}},
         {{"axis", b.constInt("frame_axis", 2)}, {"indices", "centre_frames"}, {"x", "audio_signal"}});
    b.op("reduce_max", {{"fp32", {1, 1, outputFrames}, "levels"}},
         {{"axes", b.constInts("bin_axis", {1})}, {"keep_dims", b.constBool("keep", true)}, {"x", "centre_mel"}});
    // Channel 1: the chunk's loudest decoded frame, so that the joint tells a pause inside
    // speech (blank) from silence after it (end of utterance).
    b.op("reduce_max", {{"fp32", {1, 1, 1}, "loudest"}},
         {{"axes", b.constInts("frame_axes", {2})}, {"keep_dims", "keep"}, {"x", "levels"}});
    // Repeated for every frame because the joint is given one frame at a time and could not
    // otherwise know about the rest of the chunk.
    b.op("tile", {{"fp32", {1, 1, outputFrames}, "loudest_frames"}}, {{"reps", b.constInts("frame_reps", {1, 1, outputFrames})}, {"x", "loudest"}});
    std::vector<double> embedding(510);
    // The factors cycle through 0.25, 0.75 and so on up to 3.25. None is zero, so these channels
    // all vary with the level.
    for (std::size_t c = 0; c < embedding.size(); ++c) embedding[c] = 0.25 + 0.5 * double(c % 7);
    b.constant("embedding", "fp32", {1, 510, 1}, embedding);
    b.op("mul", {{"fp32", {1, 510, outputFrames}, "rest"}}, {{"x", "levels"}, {"y", "embedding"}});
    // The order matters: the joint reads channel 0 as the frame's level and channel 1 as the
    // chunk's loudest. 1 + 1 + 510 makes the 512 channels.
    b.op("concat", {{"fp32", {1, 512, outputFrames}, "encoded_output"}},
         {{"values", "(levels, loudest_frames, rest)"}, {"axis", b.constInt("channel_axis", 1)}});
    b.output("encoded_output");
    addOne(b, "pre_cache", "new_pre_cache", "fp32", {1, 128, preCache});
    addOne(b, "cache_last_channel", "new_cache_last_channel", "fp32", {17, 1, 70, 512});
    addOne(b, "cache_last_time", "new_cache_last_time", "fp32", {17, 1, 512, 8});
    addOne(b, "cache_last_channel_len", "new_cache_last_channel_len", "int32", {1});
    b.save(folder / "streaming_encoder.mlmodelc");
  }
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("targets", "int32", {1, 1});
    b.input("target_length", "int32", {1});
    b.input("h_in", "fp32", {1, 1, 640});
    b.input("c_in", "fp32", {1, 1, 640});
    tokenDecoder(b, "targets", "decoder", 1);
    b.save(folder / "decoder.mlmodelc");
  }
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("encoder_step", "fp32", {1, 512, 1});
    b.input("decoder_step", "fp32", {1, 640, 1});
    firstChannel(b, "encoder_step", "level", "level");
    firstChannel(b, "decoder_step", "previous", "previous");
    b.op("slice_by_index", {{"fp32", {1, 1, 1}, "loudest"}},
         {{"begin", b.constInts("loudest_begin", {0, 1, 0})}, {"end", b.constInts("loudest_end", {1, 2, 1})}, {"x", "encoder_step"}});
    const double silence = eouLevel(0), quietest = eouLevel(1);
    // Halfway between silence and symbol 1. The other symbols have to lie above this too, or a
    // chunk holding just one of them would count as silent.
    b.constFloat("speech_threshold", (silence + quietest) / 2);
    b.op("greater", {{"bool", {1, 1, 1}, "chunk_has_speech"}}, {{"x", "loudest"}, {"y", "speech_threshold"}});
    std::vector<double> centers{silence}, tokens{double(blank)};
    for (int k = 1; k <= symbols; ++k) {
      centers.push_back(eouLevel(k));
      tokens.push_back(double(tokenId(k)));
    }
    nearestClass(b, centers, tokens);
    b.constant("blank", "int32", {1, 1, 1}, {double(blank)});
    b.constant("eou", "int32", {1, 1, 1}, {double(eou)});
    // While the candidate equals the decoder's last token the answer is blank, so a symbol that
    // lasts several frames is emitted once.
    b.op("select", {{"int32", {1, 1, 1}, "speech_token"}}, {{"a", "blank"}, {"b", "candidate"}, {"cond", "repeated"}});
    b.constFloat("blank_value", double(blank));
    b.op("equal", {{"bool", {1, 1, 1}, "nothing_yet"}}, {{"x", "previous"}, {"y", "blank_value"}});
    // Silence ends the utterance only if the decoder's last token is not blank and the whole chunk
    // is quiet. After token 5, a silent frame in a chunk with speech gives blank (1026), and one
    // in a quiet chunk gives 1024.
    b.op("logical_or", {{"bool", {1, 1, 1}, "no_end"}}, {{"x", "nothing_yet"}, {"y", "chunk_has_speech"}});
    b.op("select", {{"int32", {1, 1, 1}, "silence_token"}}, {{"a", "blank"}, {"b", "eou"}, {"cond", "no_end"}});
    b.constant("silence_class", "int32", {1, 1, 1}, {0.0});
    b.op("equal", {{"bool", {1, 1, 1}, "silent"}}, {{"x", "class"}, {"y", "silence_class"}});
    // Class 0 takes the silence branch whatever `repeated` says, so the blank listed first in
    // tokens never decides the result here.
    b.op("select", {{"int32", {1, 1, 1}, "token_id"}}, {{"a", "silence_token"}, {"b", "speech_token"}, {"cond", "silent"}});
    b.output("token_id");
    b.save(folder / "joint_decision.mlmodelc");
  }
  writeVocabulary(folder / "vocab.json", 1024);
}

void SyntheticStreamingModelSet::writeNemotron(const fs::path& folder, int chunkMs) {
  std::int64_t chunkFrames = 0;
  if (chunkMs == 1120) chunkFrames = 112;
  else if (chunkMs == 560) chunkFrames = 56;
  else throw std::invalid_argument("the Nemotron chunks are 560 or 1120 ms");
  constexpr std::int64_t preCache = 9, layers = 2;
  // For 1120 ms, 112 mel frames are 17920 samples and give 112 / 8 = 14 encoder frames, and the
  // encoder's input is 112 + 9 = 121 frames long. Both chunk sizes divide by eight, which the
  // encoder's grouping needs.
  const std::int64_t total = chunkFrames + preCache, samples = chunkFrames * 160, frames = chunkFrames / 8;
  const std::vector<std::int64_t> channelShape{1, 24, 70, 1024}, timeShape{1, 24, 1024, 8};
  fs::create_directories(folder / "encoder");
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("audio", "fp32", {1, samples});
    b.input("audio_length", "int32", {1});
    b.op("reshape", {{"fp32", {1, chunkFrames, 160}, "hops"}}, {{"shape", b.constInts("hop_shape", {1, chunkFrames, 160})}, {"x", "audio"}});
    // The feature is the mean power of each 10 ms hop, with no filterbank or log, so digital
    // silence is exactly 0 and meets the 0.0 center in the joint.
    b.op("square", {{"fp32", {1, chunkFrames, 160}, "power"}}, {{"x", "hops"}});
    b.op("reduce_mean", {{"fp32", {1, chunkFrames}, "hop_means"}},
         {{"axes", b.constInts("hop_axis", {2})}, {"keep_dims", b.constBool("keep", false)}, {"x", "power"}});
    b.op("reshape", {{"fp32", {1, 1, chunkFrames}, "hop_levels"}}, {{"shape", b.constInts("row_shape", {1, 1, chunkFrames})}, {"x", "hop_means"}});
    // All 128 bands hold the same value, which is why the encoder can read band 0 alone.
    b.op("tile", {{"fp32", {1, 128, chunkFrames}, "mel"}}, {{"reps", b.constInts("bins", {1, 128, 1})}, {"x", "hop_levels"}});
    b.output("mel");
    b.save(folder / "preprocessor.mlmodelc");
  }
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("mel", "fp32", {1, 128, total});
    b.input("mel_length", "int32", {1});
    b.input("cache_channel", "fp32", channelShape);
    b.input("cache_time", "fp32", timeShape);
    b.input("cache_len", "int32", {1});
    // The first nine frames are cached context; skipping them keeps the output frames in step with
    // the new audio.
    b.op("slice_by_index", {{"fp32", {1, 1, chunkFrames}, "new_frames"}},
         {{"begin", b.constInts("new_begin", {0, 0, preCache})}, {"end", b.constInts("new_end", {1, 1, total})}, {"x", "mel"}});
    b.op("reshape", {{"fp32", {1, 1, frames, 8}, "grouped"}}, {{"shape", b.constInts("group_shape", {1, 1, frames, 8})}, {"x", "new_frames"}});
    b.op("reduce_mean", {{"fp32", {1, 1, frames}, "levels"}},
         {{"axes", b.constInts("group_axis", {3})}, {"keep_dims", b.constBool("keep", false)}, {"x", "grouped"}});
    std::vector<double> embedding(nemotronWidth);
    // The values are stored as int8 and multiplied by 0.125 when dequantized. 8 * 0.125 = 1.0, so
    // channel 0 carries the level unchanged and can be compared with Asr::level in the joint; the
    // other channels get factors from 0 to 0.5.
    for (std::size_t c = 0; c < embedding.size(); ++c) embedding[c] = c == 0 ? 8.0 : double(c % 5);
    const auto q = b.blobLiteral("int8", {1, nemotronWidth, 1}, MilBuilder::encode("int8", embedding));
    b.op("constexpr_affine_dequantize", {{"fp32", {1, nemotronWidth, 1}, "embedding"}}, {},
         {{"axis", b.intLiteral(1)}, {"quantized_data", q}, {"scale", b.floatLiteral(0.125)}, {"zero_point", b.intLiteral(0, "int8")}});
    b.op("mul", {{"fp32", {1, nemotronWidth, frames}, "encoded"}}, {{"x", "levels"}, {"y", "embedding"}});
    b.output("encoded");
    addOne(b, "cache_channel", "cache_channel_out", "fp32", channelShape);
    addOne(b, "cache_time", "cache_time_out", "fp32", timeShape);
    addOne(b, "cache_len", "cache_len_out", "int32", {1});
    b.save(folder / "encoder" / "encoder_int8.mlmodelc");
  }
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("token", "int32", {1, 1});
    b.input("token_length", "int32", {1});
    b.input("h_in", "fp32", {layers, 1, 640});
    b.input("c_in", "fp32", {layers, 1, 640});
    tokenDecoder(b, "token", "decoder_out", layers);
    b.save(folder / "decoder.mlmodelc");
  }
  {
    MilBuilder b(Dialect::program13, "ios18");
    b.input("encoder", "fp32", {1, nemotronWidth, 1});
    b.input("decoder", "fp32", {1, 640, 1});
    firstChannel(b, "encoder", "level", "level");
    firstChannel(b, "decoder", "previous", "previous");
    std::vector<double> centers{0.0}, tokens{double(nemotronBlank)};
    for (int k = 1; k <= symbols; ++k) {
      centers.push_back(Asr::level(k));
      tokens.push_back(double(tokenId(k)));
    }
    nearestClass(b, centers, tokens);
    b.constant("blank_class", "int32", {1, 1, 1}, {0.0});
    // A repeated token falls back to class 0 and so to blank. Silence needs no case of its own,
    // being class 0 already, and this joint has no end-of-utterance token.
    b.op("select", {{"int32", {1, 1, 1}, "emitted"}}, {{"a", "blank_class"}, {"b", "class"}, {"cond", "repeated"}});
    std::vector<double> rows((symbols + 1) * 1025, 0.0);
    // One row per class with a single 1: class 0 sets column 1024, and a symbol's class sets the
    // column of its token id. An argmax over the logits therefore gives the token itself.
    for (int k = 0; k <= symbols; ++k) rows[static_cast<std::size_t>(k * 1025 + static_cast<int>(tokens[std::size_t(k)]))] = 1.0;
    b.constant("rows", "fp32", {symbols + 1, 1025}, rows);
    // Indexing with a [1, 1, 1] tensor puts three axes in front of the 1025 columns, hence the
    // reshape that follows.
    b.op("gather", {{"fp32", {1, 1, 1, 1025}, "row"}}, {{"axis", "table_axis"}, {"indices", "emitted"}, {"x", "rows"}});
    b.op("reshape", {{"fp32", {1, 1, 1025}, "logits"}}, {{"shape", b.constInts("logit_shape", {1, 1, 1025})}, {"x", "row"}});
    b.output("logits");
    b.save(folder / "joint.mlmodelc");
  }
  writeVocabulary(folder / "tokenizer.json", 1024);
  // Chunk, cache and width entries come from the variables that shaped the models, but 16000, 128,
  // 1024 and 640 are repeated literals and have to be changed together with the shapes above.
  const nlohmann::json metadata{{"sample_rate", 16000},  {"mel_features", 128},      {"chunk_mel_frames", chunkFrames},
                                {"chunk_ms", chunkMs},   {"pre_encode_cache", preCache}, {"total_mel_frames", total},
                                {"vocab_size", 1024},    {"blank_idx", nemotronBlank}, {"encoder_dim", nemotronWidth},
                                {"decoder_hidden", 640}, {"decoder_layers", layers},   {"cache_channel_shape", channelShape},
                                {"cache_time_shape", timeShape}};
  writeText(folder / "metadata.json", metadata.dump(2));
}

void SyntheticStreamingModelSet::writeEouRepository(const fs::path& root) {
  // Gives root/160ms, root/320ms and root/1280ms, each a full set with its own vocabulary.
  for (int ms : {160, 320, 1280}) writeEou(root / (std::to_string(ms) + "ms"), ms);
}

void SyntheticStreamingModelSet::writeNemotronRepository(const fs::path& root) {
  // Folder names follow the pattern nemotron_coreml_560ms, and each folder gets its own
  // metadata.json for its chunk size.
  for (int ms : {560, 1120}) writeNemotron(root / ("nemotron_coreml_" + std::to_string(ms) + "ms"), ms);
}

}  // namespace kelmora::tools
