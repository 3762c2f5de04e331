// Slices whose trailing dims form long contiguous runs (a cache's first positions of every
// head) are copied and updated run by run; they must match a plain index loop.

#include <gtest/gtest.h>

#include "platform/coreml/tests/OpHarness.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

TEST(SliceRunsTest, LongRunsMatchAnIndexLoop) {
  const Shape shape{2, 3, 16, 8};
  const auto x = iota(2 * 3 * 16 * 8);
  struct Case {
    std::vector<std::int64_t> begin, end;
  } cases[] = {
      {{0, 0, 0, 0}, {2, 3, 16, 8}},   // everything: one run
      {{0, 1, 0, 0}, {2, 3, 10, 8}},   // the first 10 positions of heads 1 and 2: runs of 80
      {{1, 2, 3, 0}, {2, 3, 12, 8}},   // one head, positions 3..11: one run of 72
      {{0, 0, 0, 0}, {2, 3, 16, 4}},   // half rows: the index loop's form
  };
  for (const auto& c : cases) {
    Shape out;
    for (std::size_t k = 0; k < 4; ++k) out.push_back(c.end[k] - c.begin[k]);
    std::vector<float> want, rows;
    std::vector<float> updated = x;
    float mark = -1;
    for (std::int64_t a = c.begin[0]; a < c.end[0]; ++a)
      for (std::int64_t h = c.begin[1]; h < c.end[1]; ++h)
        for (std::int64_t p = c.begin[2]; p < c.end[2]; ++p)
          for (std::int64_t d = c.begin[3]; d < c.end[3]; ++d) {
            const auto i = static_cast<std::size_t>(((a * 3 + h) * 16 + p) * 8 + d);
            want.push_back(x[i]);
            rows.push_back(mark);
            updated[i] = mark--;
          }
    auto got = runOp("slice_by_index", {{"x", "fp32", shape, x}}, [&](MilBuilder& m) {
      return Args{{"begin", m.constInts("b", c.begin)}, {"end", m.constInts("e", c.end)}, {"x", "x"}};
    }, {{"fp32", out, "y"}});
    EXPECT_EQ(got[0], want) << c.begin[2] << ".." << c.end[2];
    auto up = runOp("slice_update", {{"x", "fp32", shape, x}, {"u", "fp32", out, rows}}, [&](MilBuilder& m) {
      return Args{{"begin", m.constInts("b", c.begin)}, {"end", m.constInts("e", c.end)}, {"update", "u"}, {"x", "x"}};
    }, {{"fp32", shape, "y"}});
    EXPECT_EQ(up[0], updated) << c.begin[2] << ".." << c.end[2];
  }
}
