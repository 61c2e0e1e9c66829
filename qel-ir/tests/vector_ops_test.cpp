/*
 * Pins the results of vector normalisation and the dot product, above all for input with no useful
 * answer: normalisation hands such a vector back unchanged, and the dot product gives 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qel/ir/vector_ops.hpp"

namespace ir = qel::ir;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(L2Normalize, MakesUnitVectorsAndLeavesDegenerateOnesAlone) {
  EXPECT_EQ(ir::l2_normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(ir::l2_normalize(std::vector<float>{0, 0, 0}), (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(ir::l2_normalize(std::vector<float>{}).empty());
  // One NaN makes the whole length NaN, so the other elements must stay 1 and 2.
  const auto with_nan = ir::l2_normalize(std::vector<float>{1, kNaN, 2});
  ASSERT_EQ(with_nan.size(), 3u);
  EXPECT_EQ(with_nan[0], 1.0f);
  // NaN never equals itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(with_nan[1]));
  EXPECT_EQ(with_nan[2], 2.0f);
}

TEST(Dot, IsZeroForMismatchedEmptyOrNonFinite) {
  EXPECT_EQ(ir::dot(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 0.0f);
  const auto u = ir::l2_normalize(std::vector<float>{1, 2, 3, 4});
  EXPECT_NEAR(ir::dot(u, u), 1.0f, 1e-6f);
  EXPECT_EQ(ir::dot(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4}), 0.0f);
  EXPECT_EQ(ir::dot(std::vector<float>{}, std::vector<float>{}), 0.0f);
  // Each element is finite, but the sum, about 1.8e77, is beyond float range and must yield 0, not
  // infinity.
  EXPECT_EQ(ir::dot(std::vector<float>{3e38f, 3e38f}, std::vector<float>{3e38f, 3e38f}), 0.0f);
  EXPECT_EQ(ir::dot(std::vector<float>{1, kNaN}, std::vector<float>{1, 1}), 0.0f);
  EXPECT_EQ(ir::dot(std::vector<float>{1.5f, -2}, std::vector<float>{2, 0.25f}), 2.5f);
}

}  // namespace
