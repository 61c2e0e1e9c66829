#pragma once
// Reader of GGUF model files (versions 2 and 3), read whole into memory.
//
// File layout, all integers little-endian, no padding except where stated:
//
//   header
//     u32   magic            "GGUF" (0x46554747 read as little-endian u32)
//     u32   version          2 or 3 (version 1 used 32-bit counts; not read)
//     u64   tensor_count
//     u64   metadata_kv_count
//   metadata, metadata_kv_count times
//     str   key              (see "str" below)
//     u32   value_type       GgufValueType
//     ...   value            a scalar of that type, a str, or an array:
//                              u32 element_type, u64 count, count values
//   tensor infos, tensor_count times
//     str   name
//     u32   n_dims           1..4
//     u64   ne[n_dims]       element counts, innermost axis first
//     u32   type             GgmlType
//     u64   offset           from the start of the data section; a multiple
//                            of the alignment; no two tensors' bytes overlap
//   padding up to a multiple of the alignment ("general.alignment", a u32
//   power of two; 32 when absent)
//   data section             tensor bytes, to the end of the file
//
//   str = u64 byte length, then that many bytes of UTF-8 (no terminator).
//
// Every length, count, offset and size read from the file is checked against
// the bytes that remain, with arithmetic that cannot overflow, before anything
// is allocated or read: no file makes the reader read out of bounds or reserve
// memory the file cannot back. Errors name the metadata key or tensor at fault.
//
// The file is read into memory once, at open: nothing stays mapped from it, so
// a model file rewritten, truncated or removed while a model built from it is
// in use changes nothing in the process.
//
// Thread safety: a GgufFile is immutable after open; any number of threads may
// read it (and the tensor bytes it holds) at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/inference/backend/quant.hpp"

namespace qel::inference::backend {

enum class GgufValueType : std::uint32_t {
  kUint8 = 0,
  kInt8 = 1,
  kUint16 = 2,
  kInt16 = 3,
  kUint32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kUint64 = 10,
  kInt64 = 11,
  kFloat64 = 12,
};

// The GGUF name of a value type ("uint32", "string", ...).
std::string_view value_type_name(GgufValueType type);

struct GgufValue;

// An array value, kept compact (a tokenizer's vocabulary has hundreds of
// thousands of entries, and a hostile file may declare an array as large as
// the file): numbers and bools stay as their little-endian bytes and strings
// as views, both inside the bytes the GgufFile holds (valid while it lives);
// nested arrays are arrays of their own.
struct GgufArray {
  GgufValueType element_type = GgufValueType::kUint8;
  std::uint64_t count = 0;
  std::span<const std::byte> raw;          // number and bool elements, as stored
  std::vector<std::string_view> strings;   // string elements
  std::vector<GgufArray> arrays;           // array elements

  std::size_t size() const { return static_cast<std::size_t>(count); }
  // Element i (i < size()) as a value; a string is copied, a nested array too.
  GgufValue at(std::size_t i) const;
};

struct GgufValue {
  GgufValueType type = GgufValueType::kUint8;
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
               std::string, GgufArray, std::uint64_t, std::int64_t, double>
      value;
};

struct GgufTensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;  // innermost axis first, as stored
  GgmlType type = GgmlType::kF32;
  std::uint64_t offset = 0;      // from the start of the data section
  std::uint64_t n_elements = 0;  // product of dims
  std::uint64_t n_bytes = 0;     // size of the tensor's blocks
};

// Memory the metadata of one file may take once read (strings, views of
// array elements, nested arrays, the keys); a file that needs more is refused
// with "metadata needs more than {} of memory".
inline constexpr std::size_t kGgufMetadataLimit = std::size_t{256} << 20;

class GgufFile {
 public:
  // Reads the file into memory and its directory. Errors: "open {path}: {os text}",
  // "open {path}: not a regular file", or the text of a malformed file.
  static std::expected<GgufFile, std::string> open(const std::filesystem::path& path);
  // Reads the whole file open on fd (which the caller keeps and closes) into
  // memory and reads its directory; name is used in error texts. Anything
  // but a regular file is refused before a byte is read.
  static std::expected<GgufFile, std::string> from_descriptor(int fd, std::string_view name);
  // Reads a directory from bytes held in memory (copied); same checks as open,
  // with metadata_limit in place of kGgufMetadataLimit.
  static std::expected<GgufFile, std::string> from_bytes(std::span<const std::byte> bytes,
                                                         std::size_t metadata_limit = kGgufMetadataLimit);

  GgufFile(GgufFile&&) noexcept;
  GgufFile& operator=(GgufFile&&) noexcept;
  ~GgufFile();

  std::uint32_t version() const { return version_; }
  std::uint64_t alignment() const { return alignment_; }
  std::uint64_t data_offset() const { return data_offset_; }

  const std::map<std::string, GgufValue, std::less<>>& metadata() const { return metadata_; }
  const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }

  // The value under key, or nullptr.
  const GgufValue* find(std::string_view key) const;
  // Typed accessors: exactly the stored type is accepted. Errors:
  // "cannot find {key} in metadata", "metadata key {key} is {type}, expected {type}".
  std::expected<std::uint32_t, std::string> get_u32(std::string_view key) const;
  std::expected<std::uint64_t, std::string> get_u64(std::string_view key) const;
  std::expected<float, std::string> get_f32(std::string_view key) const;
  std::expected<bool, std::string> get_bool(std::string_view key) const;
  std::expected<std::string, std::string> get_string(std::string_view key) const;
  std::expected<const GgufArray*, std::string> get_array(std::string_view key) const;

  // The tensor named name, or nullptr.
  const GgufTensorInfo* find_tensor(std::string_view name) const;
  // The tensor's bytes in memory (valid while this GgufFile lives).
  std::span<const std::byte> tensor_bytes(const GgufTensorInfo& info) const;
  // The named tensor dequantized to F32. Errors: "cannot find tensor {name}",
  // or the dequantization error naming the tensor.
  std::expected<std::vector<float>, std::string> read_f32(std::string_view name) const;

 private:
  struct Storage;
  GgufFile();
  static std::expected<GgufFile, std::string> parse(std::unique_ptr<Storage> storage,
                                                    std::size_t metadata_limit = kGgufMetadataLimit);

  std::unique_ptr<Storage> storage_;
  std::uint32_t version_ = 0;
  std::uint64_t alignment_ = 32;
  std::uint64_t data_offset_ = 0;
  std::map<std::string, GgufValue, std::less<>> metadata_;
  std::vector<GgufTensorInfo> tensors_;
  std::map<std::string, std::size_t, std::less<>> tensor_index_;
};

}  // namespace qel::inference::backend
