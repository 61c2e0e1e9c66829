// GGUF directory reader; the layout is written down in gguf.hpp.
#include "qel/inference/backend/gguf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "qel/base/os_error.hpp"
#include "qel/base/user_file.hpp"

namespace qel::inference::backend {

// The bytes of the file, held in memory: a private anonymous mapping the file
// was read into, or a copy of bytes handed over. Nothing stays mapped from the
// file itself, so rewriting or truncating it afterwards cannot fault a reader.
struct GgufFile::Storage {
  // First byte of the file: the aligned address inside mapping, or the start of owned. Stays null
  // for an empty file.
  const std::byte* data = nullptr;
  std::size_t size = 0;
  // The address mmap returned, which can lie before data; munmap needs this one together with
  // mapping_size.
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  // Filled only by from_bytes; a file that was read uses mapping instead.
  std::vector<std::byte> owned;

  Storage() = default;
  // A copy would unmap the same region twice, and its data would still point into the first
  // object's bytes.
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (mapping != nullptr) ::munmap(mapping, mapping_size);
  }
};

namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF"
constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::size_t kMaxDims = 4;
// Limits the recursion of read_array, so that a file cannot set the depth of the call stack.
constexpr int kMaxArrayDepth = 4;

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// Bounds-checked little-endian reads over the file's bytes. Every read checks
// the remaining length first; a failed read leaves an error text.
class Cursor {
 public:
  Cursor(const std::byte* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t pos() const { return pos_; }
  // Cannot wrap, because pos_ moves only after a length check and so stays at or below size_.
  std::size_t remaining() const { return size_ - pos_; }

  // A failed read leaves pos_ where it was, so the offset in the message is where the value
  // starts.
  template <class T>
  std::expected<T, std::string> read(std::string_view what) {
    if (remaining() < sizeof(T)) {
      return std::unexpected(fmt::format("file ends inside {} at offset {}", what, pos_));
    }
    std::uint64_t bits = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order:
    // bytes 01 02 give 0x02, then 0x0201 = 513.
    for (std::size_t i = sizeof(T); i-- > 0;) bits = (bits << 8) | std::to_integer<std::uint64_t>(data_[pos_ + i]);
    pos_ += sizeof(T);
    if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    } else if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<double>(bits);
    } else {
      // Narrowing keeps the low bits, so a signed type gets its two's complement value: byte 0xFF
      // read as int8 is -1.
      return static_cast<T>(bits);
    }
  }

  // A string's bytes, in place.
  std::expected<std::string_view, std::string> read_view(std::string_view what) {
    auto len = read<std::uint64_t>(what);
    if (!len) return std::unexpected(len.error());
    // Compared with the bytes left rather than added to pos_, since a huge length could wrap the
    // sum.
    if (*len > remaining()) {
      return std::unexpected(
          fmt::format("{} length {} at offset {} runs past the end of the file", what, *len, pos_ - 8));
    }
    // Points into the file's bytes without copying, so the view is good only as long as the
    // Storage behind it.
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return s;
  }

  std::expected<std::string, std::string> read_string(std::string_view what) {
    auto v = read_view(what);
    if (!v) return std::unexpected(v.error());
    return std::string(*v);
  }

  // n bytes in place (n ≤ remaining(), checked by the caller).
  std::span<const std::byte> take(std::size_t n) {
    // Does no check of its own; a larger n would break the rule that pos_ stays within size_.
    std::span<const std::byte> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }

 private:
  const std::byte* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Smallest number of bytes one value of type occupies in the file, used to
// refuse counts the rest of the file cannot hold before reserving for them.
std::uint64_t min_value_bytes(GgufValueType type) {
  // For string it is the 8-byte length of an empty one; for array, the 4-byte element type plus
  // the 8-byte count.
  switch (type) {
    case GgufValueType::kUint8:
    case GgufValueType::kInt8:
    case GgufValueType::kBool: return 1;
    case GgufValueType::kUint16:
    case GgufValueType::kInt16: return 2;
    case GgufValueType::kUint32:
    case GgufValueType::kInt32:
    case GgufValueType::kFloat32: return 4;
    case GgufValueType::kUint64:
    case GgufValueType::kInt64:
    case GgufValueType::kFloat64:
    case GgufValueType::kString: return 8;
    case GgufValueType::kArray: return 12;
  }
  // Reached only for a value outside the enum; being nonzero, it can still be used as a divisor.
  return 1;
}

// Relies on kFloat64 being the highest enumerator and on there being no gaps below it.
bool known_value_type(std::uint32_t t) { return t <= static_cast<std::uint32_t>(GgufValueType::kFloat64); }

// The memory the metadata read so far takes, against its limit.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  // Counts n more bytes; false (and an error text) past the limit.
  std::expected<void, std::string> take(std::uint64_t n) {
    // used_ never exceeds limit_, so the subtraction cannot wrap, while used_ + n could for a
    // large n.
    if (n > limit_ - used_) {
      return std::unexpected(limit_ % (std::size_t{1} << 20) == 0
                                 ? fmt::format("metadata needs more than {} MiB of memory", limit_ >> 20)
                                 : fmt::format("metadata needs more than {} bytes of memory", limit_));
    }
    used_ += static_cast<std::size_t>(n);
    return {};
  }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

// Bytes one number or bool element takes in the file (and in an array's raw
// bytes); 0 for strings and arrays.
std::size_t fixed_size(GgufValueType type) {
  // The zero tells read_array that elements vary in size and have to be read one by one.
  switch (type) {
    case GgufValueType::kString:
    case GgufValueType::kArray: return 0;
    default: return static_cast<std::size_t>(min_value_bytes(type));
  }
}

// T must be the C++ type that belongs to type: the value is stored as exactly T, and typed() later
// fetches it with std::get on that match.
template <class T>
std::expected<GgufValue, std::string> scalar(Cursor& cur, GgufValueType type) {
  auto v = cur.read<T>("value");
  if (!v) return std::unexpected(v.error());
  GgufValue out;
  out.type = type;
  out.value = *v;
  return out;
}

// Declared ahead because read_value and read_array call each other.
std::expected<GgufArray, std::string> read_array(Cursor& cur, int depth, Budget& budget);

// Reads one value at the cursor. depth counts the arrays already around it and is passed on
// unchanged; read_array does the check.
std::expected<GgufValue, std::string> read_value(Cursor& cur, GgufValueType type, int depth, Budget& budget) {
  switch (type) {
    case GgufValueType::kUint8: return scalar<std::uint8_t>(cur, type);
    case GgufValueType::kInt8: return scalar<std::int8_t>(cur, type);
    case GgufValueType::kUint16: return scalar<std::uint16_t>(cur, type);
    case GgufValueType::kInt16: return scalar<std::int16_t>(cur, type);
    case GgufValueType::kUint32: return scalar<std::uint32_t>(cur, type);
    case GgufValueType::kInt32: return scalar<std::int32_t>(cur, type);
    case GgufValueType::kFloat32: return scalar<float>(cur, type);
    case GgufValueType::kUint64: return scalar<std::uint64_t>(cur, type);
    case GgufValueType::kInt64: return scalar<std::int64_t>(cur, type);
    case GgufValueType::kFloat64: return scalar<double>(cur, type);
    case GgufValueType::kBool: {
      auto v = cur.read<std::uint8_t>("value");
      if (!v) return std::unexpected(v.error());
      // Any other byte is refused rather than taken as true.
      if (*v > 1) return std::unexpected(fmt::format("bool value {} is neither 0 nor 1", *v));
      return GgufValue{type, *v == 1};
    }
    case GgufValueType::kString: {
      auto s = cur.read_view("string");
      if (!s) return std::unexpected(s.error());
      // Charged from the view, before the characters are copied, so a string over the limit is not
      // allocated first.
      if (auto ok = budget.take(s->size() + sizeof(std::string)); !ok) return std::unexpected(ok.error());
      return GgufValue{type, std::string(*s)};
    }
    case GgufValueType::kArray: {
      auto arr = read_array(cur, depth, budget);
      if (!arr) return std::unexpected(arr.error());
      return GgufValue{type, std::move(*arr)};
    }
  }
  // Reached only when type is not an enumerator; parse rejects such numbers before the call.
  return std::unexpected(fmt::format("unknown value type {}", static_cast<std::uint32_t>(type)));
}

std::expected<GgufArray, std::string> read_array(Cursor& cur, int depth, Budget& budget) {
  // The outermost array has depth 0, so depths 0 to 3 pass and a fifth level is refused.
  if (depth >= kMaxArrayDepth) {
    return std::unexpected(fmt::format("arrays nested deeper than {} levels", kMaxArrayDepth));
  }
  auto et = cur.read<std::uint32_t>("array element type");
  if (!et) return std::unexpected(et.error());
  if (!known_value_type(*et)) return std::unexpected(fmt::format("unknown array element type {}", *et));
  auto count = cur.read<std::uint64_t>("array length");
  if (!count) return std::unexpected(count.error());
  const auto elem = static_cast<GgufValueType>(*et);
  // Dividing avoids the overflow that count × size could have. With 100 bytes left, at most 25
  // uint32 values or 12 strings are accepted, which also bounds the reserve calls below.
  if (*count > cur.remaining() / min_value_bytes(elem)) {
    return std::unexpected(fmt::format("array of {} {} values cannot fit in the {} bytes left", *count,
                                       value_type_name(elem), cur.remaining()));
  }
  GgufArray arr;
  arr.element_type = elem;
  arr.count = *count;
  const std::size_t n = static_cast<std::size_t>(*count);
  // Numbers and bools stay in the file's bytes as one span, so they are not charged to the budget,
  // however long the array.
  if (const std::size_t size = fixed_size(elem); size != 0) {
    // In place: the count was checked against the bytes left.
    arr.raw = cur.take(n * size);
    // Checked once here, so that at() can simply compare the byte with 1.
    if (elem == GgufValueType::kBool) {
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = std::to_integer<unsigned>(arr.raw[i]);
        if (v > 1) return std::unexpected(fmt::format("item {}: bool value {} is neither 0 nor 1", i, v));
      }
    }
    return arr;
  }
  // Views and nested arrays take memory of their own: counted before it is reserved.
  const std::size_t each = elem == GgufValueType::kString ? sizeof(std::string_view) : sizeof(GgufArray);
  // Covers the views or array objects only; the characters of strings stay in the file's bytes.
  if (auto ok = budget.take(static_cast<std::uint64_t>(n) * each); !ok) return std::unexpected(ok.error());
  if (elem == GgufValueType::kString) {
    arr.strings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto s = cur.read_view("string");
      if (!s) return std::unexpected(fmt::format("item {}: {}", i, s.error()));
      arr.strings.push_back(*s);
    }
  } else {
    arr.arrays.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto item = read_array(cur, depth + 1, budget);
      // Each level adds its own index in front, so a failure deep inside reads like "item 3: item
      // 0: ...".
      if (!item) return std::unexpected(fmt::format("item {}: {}", i, item.error()));
      arr.arrays.push_back(std::move(*item));
    }
  }
  return arr;
}

// Element i of a packed array, built byte by byte because raw need not be aligned for T. For
// uint16 and i = 2 it combines bytes 4 and 5. The index is not checked.
template <class T>
T little_endian_at(std::span<const std::byte> raw, std::size_t i) {
  std::uint64_t bits = 0;
  for (std::size_t k = sizeof(T); k-- > 0;) bits = (bits << 8) | std::to_integer<std::uint64_t>(raw[i * sizeof(T) + k]);
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(bits);
  } else {
    return static_cast<T>(bits);
  }
}

// a * b, or nullopt on overflow of 64 bits.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  // __builtin_mul_overflow returns true when the exact product does not fit r.
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Reads one directory entry in file order: name, dimension count, dimensions, type, offset. The
// offset is only stored here; it counts from the data section, whose start is known once all
// entries are read, so parse checks it.
std::expected<GgufTensorInfo, std::string> read_tensor_info(Cursor& cur, std::uint64_t index) {
  auto name = cur.read_string("tensor name");
  if (!name) return std::unexpected(fmt::format("tensor #{}: {}", index, name.error()));
  // Built before the name is moved into info, so that later errors can still show it.
  const std::string at = fmt::format("tensor {}: ", in_quotes(*name));
  auto fail = [&](const std::string& why) { return std::unexpected(at + why); };

  auto n_dims = cur.read<std::uint32_t>("dimension count");
  if (!n_dims) return fail(n_dims.error());
  // At least one dimension is required because dims[0] is read below as the row length.
  if (*n_dims == 0 || *n_dims > kMaxDims) {
    return fail(fmt::format("{} dimensions, expected 1 to {}", *n_dims, kMaxDims));
  }
  GgufTensorInfo info;
  info.name = std::move(*name);
  info.n_elements = 1;
  for (std::uint32_t d = 0; d < *n_dims; ++d) {
    auto ne = cur.read<std::uint64_t>("dimension");
    if (!ne) return fail(ne.error());
    // Element counts are signed 64-bit in memory elsewhere; keep them there.
    if (*ne > static_cast<std::uint64_t>(INT64_MAX)) return fail(fmt::format("dimension {} is {}, too large", d, *ne));
    // Checked after each factor, so the product never wraps on the way. A dimension of 0 is
    // accepted and makes the tensor empty.
    auto prod = mul(info.n_elements, *ne);
    if (!prod || *prod > static_cast<std::uint64_t>(INT64_MAX)) return fail("element count overflows");
    info.n_elements = *prod;
    info.dims.push_back(*ne);
  }
  auto type = cur.read<std::uint32_t>("tensor type");
  if (!type) return fail(type.error());
  const auto traits = type_traits(*type);
  if (!traits) return fail(fmt::format("unknown tensor type {}", *type));
  info.type = static_cast<GgmlType>(*type);
  // Blocks do not span rows: with 256-element blocks a row of 4096 passes and a row of 100 is
  // refused.
  if (info.dims[0] % traits->block_elems != 0) {
    return fail(fmt::format("row of {} elements is not a multiple of the {} block size {}", info.dims[0],
                            traits->name, traits->block_elems));
  }
  // The division is exact, as dims[0] is a multiple of the block size. A Q4_K tensor of 4096 × 2
  // has 8192 / 256 = 32 blocks of 144 bytes, 4608 in all.
  auto bytes = mul(info.n_elements / traits->block_elems, traits->block_bytes);
  if (!bytes) return fail("byte size overflows");
  info.n_bytes = *bytes;
  auto offset = cur.read<std::uint64_t>("tensor offset");
  if (!offset) return fail(offset.error());
  info.offset = *offset;
  return info;
}

}  // namespace

// Names for error texts; a number outside the enum gives "unknown" instead of failing.
std::string_view value_type_name(GgufValueType type) {
  switch (type) {
    case GgufValueType::kUint8: return "uint8";
    case GgufValueType::kInt8: return "int8";
    case GgufValueType::kUint16: return "uint16";
    case GgufValueType::kInt16: return "int16";
    case GgufValueType::kUint32: return "uint32";
    case GgufValueType::kInt32: return "int32";
    case GgufValueType::kFloat32: return "float32";
    case GgufValueType::kBool: return "bool";
    case GgufValueType::kString: return "string";
    case GgufValueType::kArray: return "array";
    case GgufValueType::kUint64: return "uint64";
    case GgufValueType::kInt64: return "int64";
    case GgufValueType::kFloat64: return "float64";
  }
  return "unknown";
}

// i must be below count, as there is no range check. Strings and nested arrays are copied out, but
// a copied nested array still views the file's bytes.
GgufValue GgufArray::at(std::size_t i) const {
  GgufValue v;
  v.type = element_type;
  switch (element_type) {
    case GgufValueType::kUint8: v.value = little_endian_at<std::uint8_t>(raw, i); break;
    case GgufValueType::kInt8: v.value = little_endian_at<std::int8_t>(raw, i); break;
    case GgufValueType::kUint16: v.value = little_endian_at<std::uint16_t>(raw, i); break;
    case GgufValueType::kInt16: v.value = little_endian_at<std::int16_t>(raw, i); break;
    case GgufValueType::kUint32: v.value = little_endian_at<std::uint32_t>(raw, i); break;
    case GgufValueType::kInt32: v.value = little_endian_at<std::int32_t>(raw, i); break;
    case GgufValueType::kFloat32: v.value = little_endian_at<float>(raw, i); break;
    case GgufValueType::kBool: v.value = std::to_integer<unsigned>(raw[i]) == 1; break;
    case GgufValueType::kString: v.value = std::string(strings[i]); break;
    case GgufValueType::kArray: v.value = arrays[i]; break;
    case GgufValueType::kUint64: v.value = little_endian_at<std::uint64_t>(raw, i); break;
    case GgufValueType::kInt64: v.value = little_endian_at<std::int64_t>(raw, i); break;
    case GgufValueType::kFloat64: v.value = little_endian_at<double>(raw, i); break;
  }
  return v;
}

// These four are defined here, where Storage is a complete type, since destroying the unique_ptr
// to it needs the full definition. Moving a GgufFile leaves the Storage object in place, so views
// into its bytes stay valid.
GgufFile::GgufFile() = default;
GgufFile::GgufFile(GgufFile&&) noexcept = default;
GgufFile& GgufFile::operator=(GgufFile&&) noexcept = default;
GgufFile::~GgufFile() = default;

std::expected<GgufFile, std::string> GgufFile::open(const std::filesystem::path& path) {
  // Never blocks: a FIFO in the file's place is refused, not waited on.
  auto file = qel::open_regular_file(path.string());
  if (!file) return std::unexpected(fmt::format("open {}: {}", path.string(), file.error().text));
  return from_descriptor(file->fd(), path.string());  // the bytes are in memory when the file closes
}

// Reads the whole file into private memory and parses it. The descriptor is neither closed nor
// repositioned, because pread takes its own offset; name is used only in error texts.
std::expected<GgufFile, std::string> GgufFile::from_descriptor(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("open {}: {}", name, last_os_error_text()));
  // A pipe, device or directory could block the read for ever or has no size.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("open {}: not a regular file", name));
  auto storage = std::make_unique<Storage>();
  // The size is fixed here: bytes appended later are not read, and a file that gets shorter is
  // caught in the loop below.
  storage->size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0. An empty file therefore skips this, keeps data null, and parse
  // reports that it ends inside the header.
  if (storage->size > 0) {
    // Whole 2 MiB pages where the kernel allows them: the weights are read
    // across their whole length on every forward pass.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    // Rounds up to whole 2 MiB pages: a 5 MiB file gets a span of 6 MiB and, with the spare page
    // below, a mapping of 8 MiB.
    const std::size_t span = (storage->size + kHuge - 1) / kHuge * kHuge;
    storage->mapping_size = span + kHuge;  // room to start on a page boundary
    void* m = ::mmap(nullptr, storage->mapping_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      return std::unexpected(fmt::format("read {}: {} bytes of memory: {}", name, storage->size, last_os_error_text()));
    }
    // Set only after the MAP_FAILED check, so the destructor does not unmap a failed mapping. From
    // here on, every early return frees the memory through it.
    storage->mapping = m;
    // Rounding up moves the start by less than 2 MiB, so the whole span still fits in the mapping:
    // 0x7f0000123000 becomes 0x7f0000200000.
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(m) + kHuge - 1) / kHuge * kHuge;
    auto* dst = reinterpret_cast<std::byte*>(at);
    (void)::madvise(dst, span, MADV_HUGEPAGE);
    std::size_t got = 0;
    while (got < storage->size) {
      // One call may return fewer bytes than asked, so the loop goes on from got. Requests are
      // capped at 1 GiB, below the most that Linux transfers in one read.
      const ssize_t n = ::pread(fd, dst + got, std::min<std::size_t>(storage->size - got, std::size_t{1} << 30),
                                static_cast<off_t>(got));
      if (n < 0) {
        // A signal interrupted the call before it read anything; the same range is asked for
        // again.
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("read {}: {}", name, last_os_error_text()));
      }
      // Zero means end of file although bytes are still expected. Without this exit the loop would
      // not end.
      if (n == 0) {
        return std::unexpected(
            fmt::format("read {}: the file shrank to {} bytes while it was read ({} expected)", name, got,
                        storage->size));
      }
      got += static_cast<std::size_t>(n);
    }
    // Published only once every byte has been read.
    storage->data = dst;
  }
  return parse(std::move(storage));
}

// Copies the bytes, so the caller may free its own when this returns. metadata_limit sets the
// memory budget for the metadata.
std::expected<GgufFile, std::string> GgufFile::from_bytes(std::span<const std::byte> bytes,
                                                          std::size_t metadata_limit) {
  auto storage = std::make_unique<Storage>();
  storage->owned.assign(bytes.begin(), bytes.end());
  // Taken after assign, which allocates the buffer; owned must not be resized from here on.
  storage->data = storage->owned.data();
  storage->size = storage->owned.size();
  return parse(std::move(storage), metadata_limit);
}

namespace {

// Two tensors whose bytes overlap would read each other's data as their own
// (a type changed from Q4_K to F32 runs on into the next tensor): the file is
// refused, naming both. Tensors are taken in order of their offsets; one that
// starts before the furthest end seen so far overlaps the tensor with that end.
std::expected<void, std::string> check_disjoint(const std::vector<GgufTensorInfo>& tensors) {
  // Sorting pointers leaves the file's tensor order, which tensor_index_ refers to, unchanged.
  std::vector<const GgufTensorInfo*> by_offset;
  by_offset.reserve(tensors.size());
  for (const GgufTensorInfo& t : tensors) {
    if (t.n_bytes != 0) by_offset.push_back(&t);  // an empty tensor holds no byte of another
  }
  // Stable, so tensors at the same offset keep their file order and the error names them in that
  // order.
  std::stable_sort(by_offset.begin(), by_offset.end(),
                   [](const GgufTensorInfo* a, const GgufTensorInfo* b) { return a->offset < b->offset; });
  const GgufTensorInfo* furthest = nullptr;  // ends last among those seen; bounds were checked, no overflow
  for (const GgufTensorInfo* t : by_offset) {
    // Tensors may touch: after one with offset 0 and 4608 bytes, the next may start at 4608, but a
    // start at 4576 is refused.
    if (furthest != nullptr && t->offset < furthest->offset + furthest->n_bytes) {
      return std::unexpected(fmt::format("tensor {}: data at offset {} with {} bytes overlaps tensor {} at offset {}",
                                         in_quotes(furthest->name), furthest->offset, furthest->n_bytes,
                                         in_quotes(t->name), t->offset));
    }
    if (furthest == nullptr || t->offset + t->n_bytes > furthest->offset + furthest->n_bytes) furthest = t;
  }
  return {};
}

}  // namespace

// Takes over the storage and reads header, metadata and tensor entries in file order; only then
// are the alignment and the end of the directory known that tensor offsets are checked against.
// The storage joins the file as the last step, so a failure on the way frees everything.
std::expected<GgufFile, std::string> GgufFile::parse(std::unique_ptr<Storage> storage, std::size_t metadata_limit) {
  Cursor cur(storage->data, storage->size);
  auto magic = cur.read<std::uint32_t>("header");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kMagic) return std::unexpected("not a GGUF file (bad magic)");
  auto version = cur.read<std::uint32_t>("header");
  if (!version) return std::unexpected(version.error());
  if (*version != 2 && *version != 3) return std::unexpected(fmt::format("unsupported GGUF version {}", *version));
  // The tensor count comes first in the header although the metadata entries come first in the
  // body.
  auto n_tensors = cur.read<std::uint64_t>("header");
  if (!n_tensors) return std::unexpected(n_tensors.error());
  auto n_kv = cur.read<std::uint64_t>("header");
  if (!n_kv) return std::unexpected(n_kv.error());
  // A metadata entry takes at least 13 bytes (key length, type, 1-byte value),
  // a tensor info at least 32; refuse counts the file cannot hold.
  if (*n_kv > cur.remaining() / 13) {
    return std::unexpected(fmt::format("metadata count {} cannot fit in the {} bytes left", *n_kv, cur.remaining()));
  }
  // 32 bytes are an empty name's length (8), the dimension count (4), one dimension (8), the type
  // (4) and the offset (8).
  if (*n_tensors > cur.remaining() / 32) {
    return std::unexpected(fmt::format("tensor count {} cannot fit in the {} bytes left", *n_tensors, cur.remaining()));
  }

  GgufFile file;
  file.version_ = *version;
  // One budget is shared by all entries, so many small values are limited as much as one large
  // one. Tensor entries are bounded by the count check instead.
  Budget budget(metadata_limit);
  for (std::uint64_t i = 0; i < *n_kv; ++i) {
    auto key = cur.read_string("metadata key");
    if (!key) return std::unexpected(fmt::format("metadata key #{}: {}", i, key.error()));
    const std::string at = fmt::format("metadata key {}: ", in_quotes(*key));
    // The key and its entry in the map.
    if (auto ok = budget.take(key->size() + sizeof(GgufValue) + 64); !ok) return std::unexpected(at + ok.error());
    auto type = cur.read<std::uint32_t>("value type");
    if (!type) return std::unexpected(at + type.error());
    if (!known_value_type(*type)) return std::unexpected(at + fmt::format("unknown value type {}", *type));
    auto value = read_value(cur, static_cast<GgufValueType>(*type), 0, budget);
    if (!value) return std::unexpected(at + value.error());
    // Tested explicitly because emplace would silently keep the first value and drop the second.
    if (file.metadata_.contains(*key)) return std::unexpected(at + "appears twice");
    file.metadata_.emplace(std::move(*key), std::move(*value));
  }

  // Looked up after the loop, since the key may stand anywhere in the metadata.
  if (const GgufValue* a = file.find("general.alignment")) {
    // Must come before std::get, which throws when the variant holds another type.
    if (a->type != GgufValueType::kUint32) {
      return std::unexpected(
          fmt::format("metadata key \"general.alignment\": is {}, expected uint32", value_type_name(a->type)));
    }
    const std::uint32_t align = std::get<std::uint32_t>(a->value);
    if (align == 0 || !std::has_single_bit(align)) {
      return std::unexpected(
          fmt::format("metadata key \"general.alignment\": alignment {} is not a power of two", align));
    }
    file.alignment_ = align;
  } else {
    file.alignment_ = kDefaultAlignment;
  }

  // The count was checked against the file size, so this cannot ask for an arbitrary amount of
  // memory.
  file.tensors_.reserve(static_cast<std::size_t>(*n_tensors));
  for (std::uint64_t i = 0; i < *n_tensors; ++i) {
    auto info = read_tensor_info(cur, i);
    if (!info) return std::unexpected(info.error());
    if (file.tensor_index_.contains(info->name)) {
      return std::unexpected(fmt::format("tensor {}: appears twice", in_quotes(info->name)));
    }
    // size() is the position the tensor takes on the next line. The name is copied into the index
    // here, before info is moved from.
    file.tensor_index_.emplace(info->name, file.tensors_.size());
    file.tensors_.push_back(std::move(*info));
  }

  // The data section starts at the next multiple of the alignment; pos is at
  // most the file size, so the rounding cannot overflow.
  const std::uint64_t pos = cur.pos();
  // With an alignment of 32, a directory ending at 1000 puts the data at 1024; one ending at 1024
  // needs no padding.
  const std::uint64_t data_offset = (pos + file.alignment_ - 1) / file.alignment_ * file.alignment_;
  // A file without tensors may end right after its directory, with no padding up to the alignment.
  if (data_offset > storage->size && !file.tensors_.empty()) {
    return std::unexpected(fmt::format("data section at offset {} starts past the end of the file ({} bytes)",
                                       data_offset, storage->size));
  }
  file.data_offset_ = data_offset;
  // The zero case arises only without tensors, where the loop below has nothing to check.
  const std::uint64_t data_size = data_offset <= storage->size ? storage->size - data_offset : 0;
  for (const GgufTensorInfo& t : file.tensors_) {
    if (t.offset % file.alignment_ != 0) {
      return std::unexpected(fmt::format("tensor {}: data offset {} is not a multiple of the alignment {}",
                                         in_quotes(t.name), t.offset, file.alignment_));
    }
    // offset + n_bytes <= data_size, written so that it cannot overflow.
    if (t.offset > data_size || t.n_bytes > data_size - t.offset) {
      return std::unexpected(fmt::format("tensor {}: data at offset {} with {} bytes runs past the end of the file",
                                         in_quotes(t.name), t.offset, t.n_bytes));
    }
  }
  // Has to follow the bounds checks above, which guarantee that its offset + size sums do not
  // overflow.
  if (auto disjoint = check_disjoint(file.tensors_); !disjoint) return std::unexpected(std::move(disjoint.error()));
  // Only the pointer changes hands, so the spans and string views stored in the metadata still
  // point at the same bytes.
  file.storage_ = std::move(storage);
  return file;
}

// Returns null for an unknown key. The pointer refers into metadata_, so it must not outlive the
// file's entries.
const GgufValue* GgufFile::find(std::string_view key) const {
  auto it = metadata_.find(key);
  return it == metadata_.end() ? nullptr : &it->second;
}

namespace {

// Fetches a value only when its stored type is exactly want, with no widening between integer
// types. T has to be the variant alternative for want, or std::get would throw.
template <class T>
std::expected<const T*, std::string> typed(const GgufFile& f, std::string_view key, GgufValueType want) {
  const GgufValue* v = f.find(key);
  if (v == nullptr) return std::unexpected(fmt::format("cannot find {} in metadata", key));
  if (v->type != want) {
    return std::unexpected(
        fmt::format("metadata key {} is {}, expected {}", key, value_type_name(v->type), value_type_name(want)));
  }
  return &std::get<T>(v->value);
}

// Turns the pointer result of typed() into a value of its own, passing an error through.
template <class T>
std::expected<T, std::string> copy(std::expected<const T*, std::string> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  return **got;
}

}  // namespace

std::expected<std::uint32_t, std::string> GgufFile::get_u32(std::string_view key) const {
  return copy(typed<std::uint32_t>(*this, key, GgufValueType::kUint32));
}
// A key stored as uint32 is an error here, not converted; callers that accept both widths must ask
// twice.
std::expected<std::uint64_t, std::string> GgufFile::get_u64(std::string_view key) const {
  return copy(typed<std::uint64_t>(*this, key, GgufValueType::kUint64));
}
std::expected<float, std::string> GgufFile::get_f32(std::string_view key) const {
  return copy(typed<float>(*this, key, GgufValueType::kFloat32));
}
std::expected<bool, std::string> GgufFile::get_bool(std::string_view key) const {
  return copy(typed<bool>(*this, key, GgufValueType::kBool));
}
std::expected<std::string, std::string> GgufFile::get_string(std::string_view key) const {
  return copy(typed<std::string>(*this, key, GgufValueType::kString));
}
// Unlike the getters above, returns a pointer into the file's metadata, so a large array is not
// copied but is usable only while the file exists.
std::expected<const GgufArray*, std::string> GgufFile::get_array(std::string_view key) const {
  return typed<GgufArray>(*this, key, GgufValueType::kArray);
}

// The index maps names to positions, not addresses, so it stays right when tensors_ is moved. Null
// means no such tensor.
const GgufTensorInfo* GgufFile::find_tensor(std::string_view name) const {
  auto it = tensor_index_.find(name);
  return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

// info must come from this same file: its offset is relative to this file's data section and is
// not checked again. The span views the storage and ends with it.
std::span<const std::byte> GgufFile::tensor_bytes(const GgufTensorInfo& info) const {
  // Bounds were checked when the directory was read.
  return {storage_->data + data_offset_ + info.offset, static_cast<std::size_t>(info.n_bytes)};
}

// Returns the whole tensor as floats, whatever its stored type, in a vector of its own.
std::expected<std::vector<float>, std::string> GgufFile::read_f32(std::string_view name) const {
  const GgufTensorInfo* info = find_tensor(name);
  if (info == nullptr) return std::unexpected(fmt::format("cannot find tensor {}", name));
  // Sized by elements, not stored bytes: a Q4_K block of 144 bytes becomes 256 floats, or 1024
  // bytes.
  std::vector<float> out(static_cast<std::size_t>(info->n_elements));
  auto done = dequantize(info->type, tensor_bytes(*info), out);
  if (!done) return std::unexpected(fmt::format("tensor {}: {}", in_quotes(name), done.error()));
  return out;
}

}  // namespace qel::inference::backend
