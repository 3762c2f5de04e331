// safetensors files written by hand are read back; malformed ones are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mlx/MLX.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace {

using mx::Array;
using orvek::testing::expectThrowWhat;

// Writes the lowest byte first, the order the format uses for its header length: 1000 (0x3E8)
// becomes E8 03 and six zero bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The length counts the header bytes alone, and the data follows without padding, so data_offsets
// in the headers below count from the first data byte and not from the start of the file.
std::string file(const std::string& header, const std::string& data) {
  return le64(header.size()) + header + data;
}

// Copies the values' bytes in host order, which is the file's order on a little-endian machine.
std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.begin(), s.size());
  return s;
}

TEST(SafetensorsTest, ReadsHandWrittenFileLazily) {
  orvek::testing::TempDir dir;
  std::string header =
      R"({"__metadata__":{"format":"mlx"},"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
      R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[16,20]},"q":{"dtype":"U32","shape":[1],"data_offsets":[20,24]},)"
      R"("f8":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[24,26]},"m":{"dtype":"BOOL","shape":[2],"data_offsets":[26,28]}})";
  // The pieces follow the header's offsets: 16 + 4 + 4 + 2 + 2 = 28 bytes. Lengths are passed
  // explicitly because a literal with a zero byte would otherwise end there. BF16 is the upper
  // half of a float32, so 80 3F is 0x3F80, which is 1, and 00 40 is 0x4000, which is 2.
  std::string data = floats({1, 2, 3, 4}) + std::string("\x80\x3f\x00\x40", 4) +
                     std::string("\xef\xcd\xab\x89", 4) + std::string("\x38\x7e", 2) +
                     std::string("\x01\x00", 2);
  orvek::testing::writeFile(dir / "a.safetensors", file(header, data));
  auto [arrays, metadata] = mx::loadSafetensors(dir / "a.safetensors");
  EXPECT_EQ(metadata.at("format"), "mlx");
  ASSERT_EQ(arrays.size(), 5u);
  // Has to come before the first toVector(), which evaluates the array.
  EXPECT_FALSE(arrays.at("w").isEvaluated());
  EXPECT_EQ(arrays.at("w").shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(arrays.at("w").toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(arrays.at("b").dtype(), mx::bfloat16);
  EXPECT_EQ(arrays.at("b").toVector<float>(), (std::vector<float>{1, 2}));
  EXPECT_EQ(arrays.at("q").item<uint32_t>(), 0x89ABCDEFu);
  EXPECT_EQ(arrays.at("f8").dtype(), mx::uint8);
  // Code 0x38 has exponent 7, equal to the bias, and mantissa 0, giving 1; 0x7E has exponent 15
  // and mantissa 6, giving 2^8 * 1.75 = 448.
  EXPECT_EQ(mx::fromFp8(arrays.at("f8"), mx::float32).toVector<float>(),
            (std::vector<float>{1, 448}));
  EXPECT_EQ(arrays.at("m").dtype(), mx::bool_);
  EXPECT_EQ(arrays.at("m").toVector<int>(), (std::vector<int>{1, 0}));
  // The dtypes as stored, F8 codes named as such though they load as uint8.
  auto contents = mx::readSafetensors(dir / "a.safetensors");
  EXPECT_EQ(contents.storedDtypes, (std::unordered_map<std::string, std::string>{
                                       {"w", "F32"}, {"b", "BF16"}, {"q", "U32"}, {"f8", "F8_E4M3"}, {"m", "BOOL"}}));
}

TEST(SafetensorsTest, Uint8CodesAreStoredAsF8WhenNamed) {
  orvek::testing::TempDir dir;
  // All three values are exact in E4M3, 448 being its largest finite one, so the round trip can be
  // compared for equality.
  const Array codes = mx::toFp8(Array({1.0f, -0.5f, 448.0f}));
  // Only "w" is named, so "s" keeps the name of its own dtype. The path has no extension; saving
  // adds the one that the next line reads.
  mx::saveSafetensors(dir / "f8", {{"w", codes}, {"s", Array({2.0f})}}, {}, {{"w", "F8_E4M3"}});
  auto back = mx::readSafetensors(dir / "f8.safetensors");
  EXPECT_EQ(back.storedDtypes.at("w"), "F8_E4M3");
  EXPECT_EQ(back.storedDtypes.at("s"), "F32");
  EXPECT_EQ(mx::fromFp8(back.arrays.at("w"), mx::float32).toVector<float>(), (std::vector<float>{1.0f, -0.5f, 448.0f}));
  // Three ways a name can fail to fit: a float32 array called F8, uint8 codes called F16, and a
  // tensor that is not among the arrays saved.
  for (const auto& [name, stored] : std::vector<std::pair<std::string, std::string>>{{"s", "F8_E4M3"}, {"w", "F16"}, {"x", "F8_E4M3"}}) {
    EXPECT_THROW(mx::saveSafetensors(dir / "bad", {{"w", codes}, {"s", Array({2.0f})}}, {}, {{name, stored}}), mx::Error)
        << name << " " << stored;
  }
}

TEST(SafetensorsTest, RefusesMalformedFiles) {
  orvek::testing::TempDir dir;
  // `name` is both the file name and the failure label. An empty `problem` accepts any mx::Error
  // without fixing its wording.
  struct Case {
    std::string name, bytes, problem;
  };
  // A valid header that needs 8 data bytes; the cases using it go wrong only in the length before
  // it or the data after it.
  const std::string ok = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Most cases break one rule and leave the rest valid, so the message shows which check fired. In
  // "size", three F32 values need 12 bytes but the offsets span 8. In "strides", the zero
  // dimension makes the byte count 0, which agrees with the offsets, so the product of the other
  // dimensions has to be checked by itself. In "elements", 2147483647 * 9 is 19327352823, beyond
  // 32 bits, and is reported as too large before the offsets are compared.
  const Case cases[] = {
      {"short", "abc", "file of 3 bytes is shorter than the 8-byte header length"},
      {"zero", le64(0) + "xx", "header length 0 is out of range"},
      {"past", le64(1000) + ok, "header length 1000 runs past the end of the file"},
      {"json", file("{not json", ""), ""},
      {"array", file("[1,2]", ""), "header is not a JSON object"},
      {"dtype",
       file(R"({"w":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "tensor 'w' has unsupported dtype \"F64\""},
      {"shape",
       file(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", std::string(4, '\0')),
       "tensor 'w' has an invalid dimension -1"},
      {"size",
       file(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "tensor 'w' has data_offsets [0, 8] that do not hold 12 bytes inside the 8 data bytes"},
      {"bounds", file(ok, std::string(4, '\0')),
       "tensor 'w' has data_offsets [0, 8] that do not hold 8 bytes inside the 4 data bytes"},
      {"order",
       file(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::string(8, '\0')),
       "tensor 'w' has data_offsets [8, 0] that do not hold 0 bytes inside the 8 data bytes"},
      {"missing", file(R"({"w":{"dtype":"F32","shape":[2]}})", ""),
       "tensor 'w' lacks dtype, shape or data_offsets"},
      {"meta", file(R"({"__metadata__":{"a":1}})", ""), "metadata value of 'a' is not a string"},
      {"strides",
       file(R"({"w":{"dtype":"F32","shape":[0,2147483647,2147483647,2147483647],"data_offsets":[0,0]}})", ""),
       "tensor 'w' is too large"},
      {"elements",
       file(R"({"w":{"dtype":"U8","shape":[2147483647,9],"data_offsets":[0,0]}})", ""),
       "tensor 'w' is too large"},
  };
  for (const auto& c : cases) {
    auto path = dir / (c.name + ".safetensors");
    orvek::testing::writeFile(path, c.bytes);
    if (c.problem.empty()) {
      EXPECT_THROW(mx::loadSafetensors(path), mx::Error) << c.name;
      continue;
    }
    expectThrowWhat<mx::Error>(
        [&] { mx::loadSafetensors(path); },
        "[load_safetensors] Invalid safetensors file '" + path.string() + "': " + c.problem);
  }
  // A file that does not exist is an mx::Error too, not an empty result.
  EXPECT_THROW(mx::loadSafetensors(dir / "absent.safetensors"), mx::Error);
}

// A zero-size tensor whose other dimensions are large still has small strides.
TEST(SafetensorsTest, ZeroSizeTensorsEvaluate) {
  orvek::testing::TempDir dir;
  // The counterpart of the "strides" case above: the leading stride is 4096 * 4096 = 16777216
  // elements, which is accepted.
  orvek::testing::writeFile(
      dir / "z.safetensors",
      file(R"({"z":{"dtype":"F32","shape":[0,4096,4096],"data_offsets":[0,0]}})", ""));
  auto [arrays, metadata] = mx::loadSafetensors(dir / "z.safetensors");
  EXPECT_EQ(arrays.at("z").toVector<float>(), std::vector<float>{});
  // The sum over no elements is the additive identity.
  EXPECT_EQ(mx::sum(arrays.at("z")).item<float>(), 0.0f);
}

// BOOL bytes other than 0 and 1 read as true, in small tensors and in those copied by
// several workers.
TEST(SafetensorsTest, BoolBytesAreNormalised) {
  orvek::testing::TempDir dir;
  orvek::testing::writeFile(dir / "b.safetensors",
                            file(R"({"m":{"dtype":"BOOL","shape":[4],"data_offsets":[0,4]}})",
                                 std::string("\x02\x00\xff\x01", 4)));
  auto [small, none] = mx::loadSafetensors(dir / "b.safetensors");
  EXPECT_EQ(small.at("m").toVector<int>(), (std::vector<int>{1, 0, 1, 1}));
  // Counts true values; stored bytes passed through unchanged would add up to 2 + 0 + 255 + 1 =
  // 258.
  EXPECT_EQ(mx::sum(mx::astype(small.at("m"), mx::int32)).item<int>(), 3);
  EXPECT_EQ(mx::logicalNot(small.at("m")).toVector<int>(), (std::vector<int>{0, 1, 0, 0}));

  // 6291456 bytes, a multiple of 3, so setting every third byte from index 0 sets exactly n / 3 =
  // 2097152 of them.
  const std::size_t n = 6u << 20;
  std::string bytes(n, '\0');
  // 1 + i % 255 stays within 1 to 255, so no byte meant as true becomes 0, while the values still
  // vary.
  for (std::size_t i = 0; i < n; i += 3) bytes[i] = static_cast<char>(1 + i % 255);
  orvek::testing::writeFile(
      dir / "big.safetensors",
      file(R"({"m":{"dtype":"BOOL","shape":[)" + std::to_string(n) + R"(],"data_offsets":[0,)" +
               std::to_string(n) + "]}}",
           bytes));
  auto [big, none2] = mx::loadSafetensors(dir / "big.safetensors");
  EXPECT_EQ(mx::sum(mx::astype(big.at("m"), mx::int32)).item<int>(), static_cast<int>(n / 3));
}

TEST(SafetensorsTest, SaveWritesSortedBackToBackAndLoadsBack) {
  orvek::testing::TempDir dir;
  // "b" is a transposed view, [[0,3],[1,4],[2,5]], so saving must write its elements in logical
  // row order rather than copy the underlying buffer 0 to 5.
  std::unordered_map<std::string, Array> arrays{
      {"b", mx::transpose(mx::reshape(mx::arange(0, 6, 1, mx::int32), {2, 3}))},
      {"a", mx::astype(Array({1.5f, -2.0f}), mx::float16)},
      {"c", mx::astype(Array({0.5f}), mx::bfloat16)},
  };
  mx::saveSafetensors(dir / "out", arrays);
  std::string bytes = orvek::testing::readFile(dir / "out.safetensors");
  uint64_t len = 0;
  // Undoes le64(): starts at the highest byte and shifts each lower one in.
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(bytes[i]);
  std::string header = bytes.substr(8, len);
  // Tensors come in name order whatever the map's order, each starting where the last ended: "a"
  // takes 2 * 2 bytes, "b" 6 * 4 up to 28, "c" 2 up to 30. Without metadata the entry is null.
  EXPECT_EQ(
      header,
      R"({"__metadata__":null,"a":{"data_offsets":[0,4],"dtype":"F16","shape":[2]},)"
      R"("b":{"data_offsets":[4,28],"dtype":"I32","shape":[3,2]},"c":{"data_offsets":[28,30],"dtype":"BF16","shape":[1]}})");
  EXPECT_EQ(bytes.size(), 8 + len + 30);
  mx::saveSafetensors(dir / "meta.safetensors", arrays, {{"k", "v"}});
  auto [back, meta] = mx::loadSafetensors(dir / "meta.safetensors");
  EXPECT_EQ(meta.at("k"), "v");
  EXPECT_EQ(back.at("b").toVector<int>(), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(back.at("a").toVector<float>(), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(back.at("c").dtype(), mx::bfloat16);
  // A tensor large enough to be read by several workers.
  Array big = mx::random::uniform({1536, 1024}, mx::float32, mx::random::key(7));
  // 1536 * 1024 floats are 6 MiB of data.
  mx::saveSafetensors(dir / "big.safetensors", {{"big", big}});
  auto [loaded, none] = mx::loadSafetensors(dir / "big.safetensors");
  // The null metadata entry loads back as an empty map.
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(mx::arrayEqual(loaded.at("big"), big));
  // The refusal comes from saving itself, matching the loader, which does not take F64 either.
  expectThrowWhat<mx::Error>(
      [&] {
        mx::saveSafetensors(dir / "x", {{"d", mx::zeros({1}, mx::float64)}});
      },
      "[save_safetensors] Cannot save arrays of dtype float64.");
}

}  // namespace
