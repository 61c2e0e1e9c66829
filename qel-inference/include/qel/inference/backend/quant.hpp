#pragma once
// Tensor element types of GGUF files and their block formats, with the portable
// reference dequantization to F32. Block layouts are written down beside each
// routine in quant.cpp; sizes are listed in type_traits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::inference::backend {

// Numbering as stored in GGUF tensor infos.
enum class GgmlType : std::uint32_t {
  kF32 = 0,
  kF16 = 1,
  kQ4_0 = 2,
  kQ4_1 = 3,
  kQ5_0 = 6,
  kQ5_1 = 7,
  kQ8_0 = 8,
  kQ8_1 = 9,
  kQ2_K = 10,
  kQ3_K = 11,
  kQ4_K = 12,
  kQ5_K = 13,
  kQ6_K = 14,
  kQ8_K = 15,
  kBF16 = 30,
};

struct TypeTraits {
  std::string_view name;         // "Q4_K"
  std::uint64_t block_elems;     // elements per block (1 for plain types)
  std::uint64_t block_bytes;     // bytes per block
  bool dequantizable;            // has a dequantization routine here
};

// The traits of a stored type number, or nullopt for a number this reader does
// not know (the directory of such a file cannot be sized, so it is refused).
std::optional<TypeTraits> type_traits(std::uint32_t type);

// IEEE half and bfloat16 to float, exact (subnormals, infinities, NaN kept).
float f16_to_f32(std::uint16_t h);
float bf16_to_f32(std::uint16_t b);

// Dequantizes src, whole blocks of type, into dst (dst.size() elements). Errors:
// "type {name} cannot be dequantized", "{n} elements is not a multiple of the
// {name} block size {k}", "{n} bytes given, {name} needs {m}".
std::expected<void, std::string> dequantize(GgmlType type, std::span<const std::byte> src, std::span<float> dst);

}  // namespace qel::inference::backend
