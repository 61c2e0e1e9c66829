#pragma once
// Powers of ten that fit an unsigned 64-bit integer, shared by the number
// reader (assembling digit blocks) and the writer (counting and splitting digits).
#include <cstdint>

namespace qel::json::detail {

inline constexpr uint64_t kPow10u[20] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};

}  // namespace qel::json::detail
