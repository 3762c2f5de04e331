/*
 * Covers the plain data types beneath LS-EEND: the row-major matrix, the progress record, the
 * model metadata and the descriptor that locates a model's files. The metadata tests start from
 * one valid record and overlay changes, so each case shows the effect of a few keys. Some values
 * are resolved from others when their keys are absent, and records whose numbers contradict each
 * other are refused while decoding. The descriptor test uses a temporary folder and a local fake
 * hub, chosen through the REGISTRY_URL variable.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-streaming/LSEENDTypes.h"
#include "speech/infrastructure/tests/FakeHub.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;

TEST(LSEENDTypesTest, Matrix) {
  const LSEENDMatrix m(2, 3, {0, 1, 2, 3, 4, 5});
  // Values are stored row by row: row 1, column 2 is element 1 × 3 + 2 = 5.
  EXPECT_EQ(m(1, 2), 5.0f);
  EXPECT_EQ(std::vector<float>(m.row(1).begin(), m.row(1).end()), (std::vector<float>{3, 4, 5}));
  expectThrowWhat<LSEENDError>([] { LSEENDMatrix(2, 3, {0, 1, 2, 3, 4}); },
                               "Invalid LS-EEND matrix shape: Expected 6 values, received 5.");
  // The sign has to be checked before the count, because -1 × 3 does not match zero values either
  // and would give the other message.
  expectThrowWhat<LSEENDError>([] { LSEENDMatrix(-1, 3, {}); },
                               "Invalid LS-EEND matrix shape: Negative dimensions are not supported.");
  EXPECT_TRUE(LSEENDMatrix::zeros(0, 4).isEmpty());
  // Matrices without rows still carry a column count, which makes empty(4) a usable start for
  // appending rows.
  EXPECT_EQ(LSEENDMatrix::zeros(0, 4), LSEENDMatrix::empty(4));
  const LSEENDMatrix two(2, 4, std::vector<float>(8, 1.0f));
  EXPECT_EQ(LSEENDMatrix::empty(4).appendingRows(two), two);
  EXPECT_EQ(two.appendingRows(two).rows, 4);
  std::vector<float> five(15);
  for (std::size_t i = 0; i < five.size(); ++i) five[i] = float(i);
  const LSEENDMatrix rows5(5, 3, five);
  struct Slice {
    std::int64_t start, end, rows, first;
  };
  // Bounds are clamped to the five rows: -3 to 2 gives rows 0 and 1, and 4 to 9 gives row 4 alone,
  // whose first value is 4 × 3 = 12. The -1 marks a slice without rows and is not compared.
  for (const Slice s : {Slice{-3, 2, 2, 0}, Slice{4, 9, 1, 12}, Slice{3, 3, 0, -1}}) {
    const auto r = rows5.slicingRows(s.start, s.end);
    EXPECT_EQ(r.rows, s.rows);
    EXPECT_EQ(r.columns, 3);
    // An empty slice has no element 0 to read.
    if (s.rows) {
      EXPECT_EQ(r.values[0], float(s.first));
    }
  }
  // Dropping more rows than there are leaves zero rows but keeps the width.
  EXPECT_EQ(rows5.droppingFirstRows(7).rows, 0);
  EXPECT_EQ(rows5.droppingFirstRows(7).columns, 3);
  EXPECT_EQ(rows5.droppingFirstRows(2)(0, 0), 6.0f);
  EXPECT_EQ(rows5.prefixingColumns(2).values, (std::vector<float>{0, 1, 3, 4, 6, 7, 9, 10, 12, 13}));
  // A prefix wider than the matrix returns it unchanged instead of padding it.
  EXPECT_EQ(rows5.prefixingColumns(9), rows5);
  EXPECT_EQ(rows5.rowMajorRows().size(), 5u);
  EXPECT_FLOAT_EQ(LSEENDMatrix::zeros(1, 1).applyingSigmoid()(0, 0), 0.5f);
}

TEST(LSEENDTypesTest, ProgressRecords) {
  const LSEENDStreamingProgress p{3, 1.5, 10, 30, true};
  // The comparison is on the exact text, so the order of the keys is part of the format.
  EXPECT_EQ(p.toJSON(), R"({"chunkIndex":3,"bufferSeconds":1.5,"numFramesEmitted":10,"totalFramesEmitted":30,"flush":true})");
  EXPECT_EQ(LSEENDStreamingProgress::fromJSON(p.toJSON()), p);
  // The record without "flush" is refused; the field has no default when read.
  EXPECT_ANY_THROW(LSEENDStreamingProgress::fromJSON(R"({"chunkIndex":3,"bufferSeconds":1.5,"numFramesEmitted":10,"totalFramesEmitted":30})"));
}

// A valid base record. It leaves out n_mels, context_recp, the window, the hop and the FFT size so
// that the resolved values can be tested, and its dimensions agree: 345 = 23 × (2 × 7 + 1), and 4
// real outputs = 6 - 2.
nlohmann::json metadata() {
  return {{"input_dim", 345},        {"full_output_dim", 6},  {"real_output_dim", 4},   {"encoder_layers", 4},
          {"decoder_layers", 2},     {"encoder_dim", 256},    {"num_heads", 4},         {"key_dim", 64},
          {"head_dim", 64},          {"encoder_conv_cache_len", 15}, {"top_buffer_len", 10}, {"conv_delay", 2},
          {"max_nspks", 6},          {"frame_hz", 10.0},      {"target_sample_rate", 8000},
          {"state_shapes",
           {{"enc_ret_kv", {4, 1, 4, 64, 64}}, {"enc_ret_scale", {4, 1, 4}}, {"enc_conv_cache", {4, 1, 256, 15}},
            {"dec_ret_kv", {2, 1, 4, 64, 64}}, {"dec_ret_scale", {2, 1, 4}}, {"top_buffer", {1, 10, 256}}}}};
}

TEST(LSEENDTypesTest, MetadataResolution) {
  struct Case {
    nlohmann::json changes;
    std::int64_t rate, win, hop, fft, mels, context, subsampling;
  };
  // In the second case the context follows from the other two values: 345 / 15 = 23 = 2 × 11 + 1,
  // hence 11. The FFT size fits the next power of two above the window, 256 for 200 and 512 for
  // 400, unless n_fft is given. The third case shows sample_rate winning over target_sample_rate.
  const Case cases[] = {
      {nlohmann::json::object(), 8000, 200, 80, 256, 23, 7, 10},
      {{{"n_mels", 15}, {"input_dim", 345}}, 8000, 200, 80, 256, 15, 11, 10},
      {{{"win_length", 400}, {"sample_rate", 16000}, {"hop_length", 160}}, 16000, 400, 160, 512, 23, 7, 10},
      {{{"n_fft", 1024}, {"subsampling", 4}, {"context_recp", 2}, {"input_dim", 115}}, 8000, 200, 80, 1024, 23, 2, 4},
  };
  for (const auto& c : cases) {
    auto j = metadata();
    j.update(c.changes);
    const auto m = LSEENDModelMetadata::decode(j.dump());
    EXPECT_EQ(m.resolvedSampleRate(), c.rate);
    EXPECT_EQ(m.resolvedWinLength(), c.win);
    EXPECT_EQ(m.resolvedHopLength(), c.hop);
    EXPECT_EQ(m.resolvedFFTSize(), c.fft);
    EXPECT_EQ(m.resolvedMelCount(), c.mels) << c.changes;
    EXPECT_EQ(m.resolvedContextRecp(), c.context) << c.changes;
    EXPECT_EQ(m.resolvedSubsampling(), c.subsampling);
  }
  const auto m = LSEENDModelMetadata::decode(metadata().dump());
  // Seven hops of context, half an FFT window and two delayed model frames of ten hops each: (560
  // + 128 + 1600) / 8000 = 0.286 s.
  EXPECT_DOUBLE_EQ(m.streamingLatencySeconds(), double(7 * 80 + 128 + 2 * 10 * 80) / 8000.0);
}

TEST(LSEENDTypesTest, MetadataThatDoesNotFitIsRefused) {
  // A missing required key surfaces as the JSON library's own exception, not as an LSEENDError.
  for (const char* key : {"conv_delay", "state_shapes"}) {
    auto j = metadata();
    j.erase(key);
    EXPECT_THROW(LSEENDModelMetadata::decode(j.dump()), nlohmann::json::exception) << key;
  }
  // The third case passes the subtraction (2 - 2 = 0) and fails only on the minimum of 1. A zero
  // extent shares its message with a huge shape. 3.2e19 and 1e30 have no fraction but do not fit a
  // 64-bit integer, so they are refused like 23.5.
  const std::pair<nlohmann::json, std::string> bad[] = {
      {{{"full_output_dim", 5}}, "full_output_dim must equal max_nspks"},
      {{{"real_output_dim", 3}}, "real_output_dim must be max_nspks - 2 and at least 1"},
      {{{"max_nspks", 2}, {"full_output_dim", 2}, {"real_output_dim", 0}}, "real_output_dim must be max_nspks - 2 and at least 1"},
      {{{"input_dim", 346}}, "input_dim must equal n_mels x (2 x context_recp + 1)"},
      {{{"n_mels", 20}}, "input_dim must equal n_mels x (2 x context_recp + 1)"},
      {{{"state_shapes", {{"enc_ret_kv", {1 << 20, 1 << 20}}, {"enc_ret_scale", {1}}, {"enc_conv_cache", {1}},
                          {"dec_ret_kv", {1}}, {"dec_ret_scale", {1}}, {"top_buffer", {1}}}}},
       "state shape too large"},
      {{{"state_shapes", {{"enc_ret_kv", {0}}, {"enc_ret_scale", {1}}, {"enc_conv_cache", {1}},
                          {"dec_ret_kv", {1}}, {"dec_ret_scale", {1}}, {"top_buffer", {1}}}}},
       "state shape too large"},
      {{{"input_dim", 3.2e19}}, "input_dim must be a whole number"},
      {{{"n_mels", 23.5}}, "n_mels must be a whole number"},
      {{{"state_shapes", {{"enc_ret_kv", {1e30}}, {"enc_ret_scale", {1}}, {"enc_conv_cache", {1}},
                          {"dec_ret_kv", {1}}, {"dec_ret_scale", {1}}, {"top_buffer", {1}}}}},
       "enc_ret_kv must be a whole number"},
  };
  for (const auto& [changes, message] : bad) {
    auto j = metadata();
    // update replaces a top-level key as a whole, which is why the state_shapes cases spell out
    // all six shapes.
    j.update(changes);
    expectThrowWhat<LSEENDError>([&] { LSEENDModelMetadata::decode(j.dump()); }, "Invalid LS-EEND metadata: " + message);
  }
}

TEST(LSEENDTypesTest, DescriptorFindsOrFetchesTheFiles) {
  orvek::testing::TempDir dir;
  using ModelNames::LSEEND::Variant;
  const fs::path repo = dir / "ls-eend";
  // The model folder stays empty: its presence is enough for the lookup, which does not open the
  // model.
  fs::create_directories(repo / "AMI" / "ls_eend_ami_step.mlmodelc");
  std::ofstream(repo / "AMI" / "ls_eend_ami_step.json") << metadata().dump();
  // Both present: no network (the hub address refuses every connection).
  const auto found = LSEENDModelDescriptor::loadFromHuggingFace(Variant::ami, dir.path(), coreml::MLComputeUnits::all);
  EXPECT_EQ(found.modelURL, repo / "AMI" / "ls_eend_ami_step.mlmodelc");
  EXPECT_EQ(found.metadataURL, repo / "AMI" / "ls_eend_ami_step.json");
  // The JSON missing: fetched, and a file the hub lacks is named.
  testing::FakeHub hub;
  hub.addFile("Tavrenic/ls-eend-coreml", "CALLHOME/ls_eend_callhome_step.json", metadata().dump());
  hub.addFile("Tavrenic/ls-eend-coreml", "CALLHOME/ls_eend_callhome_step.mlmodelc/coremldata.bin", "x");
  // Only the JSON of this variant is published, so the fetch below has to fail on the model.
  hub.addFile("Tavrenic/ls-eend-coreml", "DIHARD II/ls_eend_dih2_step.json", metadata().dump());
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  const auto fetched = LSEENDModelDescriptor::loadFromHuggingFace(Variant::callhome, dir.path(), coreml::MLComputeUnits::all);
  EXPECT_TRUE(fs::exists(fetched.metadataURL));
  EXPECT_TRUE(fs::exists(fetched.modelURL / "coremldata.bin"));
  try {
    LSEENDModelDescriptor::loadFromHuggingFace(Variant::dihard2, dir.path(), coreml::MLComputeUnits::all);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ls_eend_dih2_step.mlmodelc"), std::string::npos) << e.what();
  }
  // The variable is process-wide and the fake hub ends with this test, so later tests get the
  // refusing address back.
  setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
}

}  // namespace
}  // namespace kelmora
