#pragma once
// Two helpers on single-precision embedding vectors, summed in single
// precision in index order (results are reproducible bit for bit).
#include <span>
#include <vector>

namespace qel::ir {

// The vector divided by its Euclidean length. An empty input gives an empty
// vector; when the sum of squares is 0 or not a number the input comes back
// unchanged.
std::vector<float> l2_normalize(std::span<const float> v);

// The dot product (the cosine similarity of two unit vectors). 0 when the
// lengths differ, both are empty, or the sum is infinite or not a number.
float dot(std::span<const float> a, std::span<const float> b);

}  // namespace qel::ir
