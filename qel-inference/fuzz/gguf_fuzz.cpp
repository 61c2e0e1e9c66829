// Fuzz target: the GGUF directory reader and dequantization. Any input gives a
// file or an error with a message; every tensor of an accepted file lies inside
// the input and dequantizes (or refuses its type) without reading outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qel/inference/backend/gguf.hpp"

namespace be = qel::inference::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = be::GgufFile::from_bytes(std::as_bytes(std::span(data, size)));
  if (!file) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  for (const be::GgufTensorInfo& t : file->tensors()) {
    if (file->data_offset() + t.offset + t.n_bytes > size) std::abort();
    auto values = file->read_f32(t.name);
    if (!values && values.error().empty()) std::abort();
  }
  return 0;
}
