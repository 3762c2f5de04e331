/*
 * Runs genericLinkage on small sets of points on a line and checks the ids and distances of the
 * merges. LineCentroids holds the state of a run: the linkage asks it for squared distances and
 * has it fold two clusters into a new id, which later distances then read. Each run gets its own
 * object, since merging fills its slots.
 */
#include "platform/fastcluster/Fastcluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Points on a line; merged clusters sit at the mean of their points (centroid linkage).
class LineCentroids : public fastcluster::Dissimilarity {
 public:
  explicit LineCentroids(std::vector<double> points) : position_(std::move(points)), size_(position_.size(), 1) {
    // n points need 2n - 1 slots, one per point and one per merge; size_ still has n entries here.
    position_.resize(2 * size_.size() - 1);
    size_.resize(position_.size(), 0);
  }
  double distance(std::size_t i, std::size_t j) override {
    const double d = position_[i] - position_[j];
    return d * d;
  }
  void merge(std::size_t i, std::size_t j, std::size_t into) override {
    size_[into] = size_[i] + size_[j];
    position_[into] = (size_[i] * position_[i] + size_[j] * position_[j]) / size_[into];
  }

 private:
  std::vector<double> position_;
  std::vector<double> size_;
};

// Six decimals are kept, so tiny rounding differences do not fail a comparison.
std::string text(const fastcluster::Merge& m) {
  return std::to_string(m.a) + " " + std::to_string(m.b) + " " + std::to_string(m.distance);
}

TEST(FastclusterTest, MergesInOrderWithNewIds) {
  LineCentroids d({0.0, 10.0, 1.0, 11.5});
  const auto merges = fastcluster::genericLinkage(4, d);
  ASSERT_EQ(merges.size(), 3u);
  EXPECT_EQ(text(merges[0]), text({0, 2, 1.0}));
  EXPECT_EQ(text(merges[1]), text({1, 3, 2.25}));
  // The centroids are 0.5 and 10.75, which lie 10.25 apart.
  EXPECT_EQ(text(merges[2]), text({4, 5, 10.25 * 10.25}));
}

TEST(FastclusterTest, TiesGoToTheLowestPair) {
  // 0-1, 1-2 and 2-3 are all at distance 1: (0, 1) first, then (2, 3), then the two pairs.
  LineCentroids d({3.0, 2.0, 1.0, 0.0});
  const auto merges = fastcluster::genericLinkage(4, d);
  EXPECT_EQ(text(merges[0]), text({0, 1, 1.0}));
  EXPECT_EQ(text(merges[1]), text({2, 3, 1.0}));
  EXPECT_EQ(text(merges[2]), text({4, 5, 4.0}));
}

TEST(FastclusterTest, SmallInputsAndNaN) {
  LineCentroids one({1.0});
  EXPECT_TRUE(fastcluster::genericLinkage(1, one).empty());
  // The NaN shows up as soon as point 0 is measured against point 1.
  LineCentroids bad({0.0, std::numeric_limits<double>::quiet_NaN(), 1.0});
  EXPECT_THROW(fastcluster::genericLinkage(3, bad), fastcluster::NanDistance);
}

}  // namespace
