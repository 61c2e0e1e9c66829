// GGUF reader: a file written by the `gguf` Python package read back (metadata of
// every value type, tensor directory, alignment), golden dequantization of every
// supported block type, and a table of hostile files, each refused with its text.
#include "qel/inference/backend/gguf.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace qel::inference::backend;

// Falls back to the current directory, so without QEL_SOURCE_DIR the tests must be started from
// the directory that contains qel-inference.
std::filesystem::path data_dir() {
  const char* root = std::getenv("QEL_SOURCE_DIR");
  std::filesystem::path base = root ? root : ".";
  return base / "qel-inference/tests/data/gguf";
}

// Reads the file in binary mode, so no byte is translated. A file that cannot be opened gives an
// empty vector rather than an error; the dequantization test then stops at its bounds check on the
// first tensor.
std::vector<char> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GgufGolden, ReadsMetadataOfEveryValueType) {
  auto f = GgufFile::open(data_dir() / "golden.gguf");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->version(), 3u);
  // The golden file sets 64 itself. Files without general.alignment are read with 32, as the
  // hostile cases show, so this fails if the key is ignored.
  EXPECT_EQ(f->alignment(), 64u);
  EXPECT_EQ(f->data_offset() % 64, 0u);
  EXPECT_EQ(f->get_string("general.architecture").value(), "qwen3");
  auto get = [&](const char* k) { return f->find(k); };
  // std::get throws when the variant holds another type, so these lines check the stored type as
  // well as the number. Values such as 200 and 60000 lie above the signed maximum of their width
  // and would come out negative if read as signed.
  EXPECT_EQ(std::get<std::uint8_t>(get("t.u8")->value), 200);
  EXPECT_EQ(std::get<std::int8_t>(get("t.i8")->value), -100);
  EXPECT_EQ(std::get<std::uint16_t>(get("t.u16")->value), 60000);
  EXPECT_EQ(std::get<std::int16_t>(get("t.i16")->value), -30000);
  EXPECT_EQ(f->get_u32("t.u32").value(), 4000000000u);
  EXPECT_EQ(std::get<std::int32_t>(get("t.i32")->value), -2000000000);
  EXPECT_EQ(f->get_f32("t.f32").value(), 1.5f);
  // 2^63 + 5 does not fit a signed 64-bit integer, and a double would lose the 5, so a detour
  // through either type shows here.
  EXPECT_EQ(f->get_u64("t.u64").value(), (1ull << 63) + 5);
  EXPECT_EQ(std::get<std::int64_t>(get("t.i64")->value), -(1ll << 62));
  EXPECT_EQ(std::get<double>(get("t.f64")->value), -2.25);
  EXPECT_TRUE(f->get_bool("t.bool").value());
  EXPECT_EQ(f->get_string("t.str").value(), "h\u00e9llo \u4e16\u754c");
  const GgufArray* strs = f->get_array("t.strs").value();
  ASSERT_EQ(strs->element_type, GgufValueType::kString);
  ASSERT_EQ(strs->size(), 3u);
  // Strings are reached in two ways: directly through the strings member, and through at(), which
  // wraps the item in a typed value. The empty item in the middle checks that a zero length does
  // not shift the items after it.
  EXPECT_EQ(strs->strings[0], "a");
  EXPECT_EQ(std::get<std::string>(strs->at(1).value), "");
  EXPECT_EQ(std::get<std::string>(strs->at(2).value), "\U0001F600");
  const GgufArray* ints = f->get_array("t.ints").value();
  ASSERT_EQ(ints->element_type, GgufValueType::kInt32);
  ASSERT_EQ(ints->size(), 3u);
  EXPECT_EQ(std::get<std::int32_t>(ints->at(1).value), -2);
  EXPECT_EQ(ints->at(1).type, GgufValueType::kInt32);
}

TEST(GgufGolden, TypedAccessorsRefuseOtherTypesAndMissingKeys) {
  auto f = GgufFile::open(data_dir() / "golden.gguf");
  ASSERT_TRUE(f.has_value()) << f.error();
  // A missing key and a key of the wrong type give different texts, so a caller can tell an absent
  // setting from a mistyped one.
  EXPECT_EQ(f->get_u32("qwen3.block_count").error(), "cannot find qwen3.block_count in metadata");
  EXPECT_EQ(f->get_u32("t.u64").error(), "metadata key t.u64 is uint64, expected uint32");
  // The accessors do not widen: 4000000000 would fit in 64 bits, yet get_u64 refuses a key stored
  // as uint32.
  EXPECT_EQ(f->get_u64("t.u32").error(), "metadata key t.u32 is uint32, expected uint64");
  EXPECT_EQ(f->get_string("t.strs").error(), "metadata key t.strs is array, expected string");
  EXPECT_EQ(f->read_f32("nope").error(), "cannot find tensor nope");
}

TEST(GgufGolden, DequantizesEveryTypeAsTheReferenceDoes) {
  auto f = GgufFile::open(data_dir() / "golden.gguf");
  ASSERT_TRUE(f.has_value()) << f.error();
  const std::vector<char> raw = slurp(data_dir() / "golden.f32");
  ASSERT_EQ(raw.size() % 4, 0u);
  std::vector<float> expected(raw.size() / 4);
  std::memcpy(expected.data(), raw.data(), raw.size());  // the machine is little-endian

  // One expected directory entry. The list below must keep the order of the tensors in
  // golden.gguf, because entries are matched by index and the reference floats are consumed in the
  // same order.
  struct Want {
    const char* name;
    GgmlType type;
    std::vector<std::uint64_t> dims;
  };
  const std::vector<Want> wants = {
      {"plain.f32", GgmlType::kF32, {5, 3}},    {"plain.f16", GgmlType::kF16, {7, 2}},
      {"plain.bf16", GgmlType::kBF16, {9, 2}},  {"q.q4_0", GgmlType::kQ4_0, {64, 2}},
      {"q.q8_0", GgmlType::kQ8_0, {64, 2}},     {"q.q4_k", GgmlType::kQ4_K, {256, 2}},
      {"q.q5_k", GgmlType::kQ5_K, {256, 1}},    {"q.q6_k", GgmlType::kQ6_K, {256, 1}},
  };
  // Must stop the test on a mismatch, since the loop indexes tensors() by positions in wants.
  ASSERT_EQ(f->tensors().size(), wants.size());
  // Position in the reference floats, which are the values of the tensors joined end to end with
  // no separators. For example, plain.f32 takes elements 0 to 14 and plain.f16 starts at 15.
  std::size_t at = 0;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const GgufTensorInfo& t = f->tensors()[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.name, wants[i].name);
    EXPECT_EQ(t.type, wants[i].type);
    EXPECT_EQ(t.dims, wants[i].dims);
    EXPECT_EQ(t.offset % f->alignment(), 0u);
    auto got = f->read_f32(t.name);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Guards the reads of expected below: a tensor longer than the remaining reference data ends
    // the test here instead of reading past the vector.
    ASSERT_LE(at + got->size(), expected.size());
    // Widening F16 or BF16 to a 32-bit float loses nothing, so these must match exactly. The block
    // types multiply by scales, where rounding may differ slightly.
    const bool exact = t.type == GgmlType::kF32 || t.type == GgmlType::kF16 || t.type == GgmlType::kBF16;
    for (std::size_t j = 0; j < got->size(); ++j) {
      const float e = expected[at + j], g = (*got)[j];
      if (exact) {
        // Bit for bit, so signed zeros, subnormals, infinities and NaN count.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(g), std::bit_cast<std::uint32_t>(e)) << "element " << j;
      } else {
        // The relative part allows for large values and the fixed part for values near zero, where
        // the relative one vanishes. For e = 2 the tolerance is 0.000021.
        ASSERT_NEAR(g, e, 1e-6f + 1e-5f * std::fabs(e)) << "element " << j;
      }
    }
    at += got->size();
  }
  // Leftover reference values would mean that the tensors yielded fewer elements than the
  // reference holds.
  EXPECT_EQ(at, expected.size());
}

TEST(GgufDequantize, RefusesWrongSizesAndUnsupportedTypes) {
  // Exactly one Q8_0 block: 34 bytes that decode to 32 floats. The cases below change one size at
  // a time from this accepted pair.
  std::vector<std::byte> src(34);
  std::vector<float> dst(32);
  EXPECT_TRUE(dequantize(GgmlType::kQ8_0, src, dst).has_value());
  std::vector<float> odd(33);
  EXPECT_EQ(dequantize(GgmlType::kQ8_0, src, odd).error(), "33 elements is not a multiple of the Q8_0 block size 32");
  EXPECT_EQ(dequantize(GgmlType::kQ8_0, std::span(src).first(33), dst).error(), "33 bytes given, Q8_0 needs 34");
  // Q4_1 is known by name but has no decoder, so the refusal concerns the type and not the sizes.
  EXPECT_EQ(dequantize(GgmlType::kQ4_1, src, dst).error(), "type Q4_1 cannot be dequantized");
}

// ---- hostile files -------------------------------------------------------

// Writes GGUF bytes field by field, so a case can put any value anywhere.
struct Bytes {
  std::vector<std::byte> b;
  // Every writer returns the object itself, so a case can be chained on a temporary Bytes{}. The
  // result is copied into the case before that temporary ends with the statement.
  Bytes& u8(std::uint8_t v) {
    b.push_back(std::byte{v});
    return *this;
  }
  // Writes the low byte first whatever the host's byte order, so u32(3) becomes 03 00 00 00. u64
  // does the same with eight bytes.
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A string is a 64-bit length followed by its bytes with no terminator, so str("k") takes 9
  // bytes. The offsets in the expected texts depend on this.
  Bytes& str(std::string_view s) {
    u64(s.size());
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    return *this;
  }
  // Writes 24 bytes; the low-byte-first magic spells "GGUF". The counts are written as given and
  // not compared with what follows, which lets a case declare more entries than it holds.
  Bytes& header(std::uint64_t tensors, std::uint64_t kvs, std::uint32_t version = 3) {
    return u32(0x46554747).u32(version).u64(tensors).u64(kvs);
  }
  // One tensor info: name, dims, type, offset.
  Bytes& tensor(std::string_view name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
    // The dimension count is taken from dims, so a case with a false count has to write the fields
    // by hand. The offset is relative to the start of the data section, not to the file. With a
    // one-letter name and one dimension the entry takes 33 bytes.
    str(name).u32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) u64(d);
    return u32(type).u64(offset);
  }
  // Pads relative to the start of the file and adds nothing when the size is already a multiple.
  // align must not be zero.
  Bytes& pad_to(std::size_t align) {
    while (b.size() % align != 0) u8(0);
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    b.insert(b.end(), n, std::byte{0});
    return *this;
  }
};

// A valid file with one F32 tensor of 8 elements ("w"), to derive cases from.
Bytes valid_file() {
  Bytes f;
  // The header and the key take 69 bytes and the tensor entry ends at 102, so padding moves the
  // data to 128. Eight floats of 4 bytes then bring the file to 160 bytes, with nothing after the
  // tensor.
  f.header(1, 1).str("general.architecture").u32(8).str("qwen3");
  f.tensor("w", {8}, 0, 0).pad_to(32).zeros(32);
  return f;
}

// One refused file. error is the complete expected text, so changing the wording of a message or
// the layout of a case means updating it here.
struct Hostile {
  const char* name;
  Bytes bytes;
  const char* error;
};

std::vector<Hostile> hostile_cases() {
  std::vector<Hostile> c;
  c.push_back({"empty", Bytes{}, "file ends inside header at offset 0"});
  c.push_back({"truncated header", Bytes{}.u32(0x46554747).u32(3).u64(0), "file ends inside header at offset 16"});
  c.push_back({"bad magic", Bytes{}.u32(0x46554746).u32(3).u64(0).u64(0), "not a GGUF file (bad magic)"});
  c.push_back({"version 1", Bytes{}.header(0, 0, 1), "unsupported GGUF version 1"});
  c.push_back({"huge tensor count", Bytes{}.header(~0ull, 0),
               "tensor count 18446744073709551615 cannot fit in the 0 bytes left"});
  c.push_back({"huge metadata count", Bytes{}.header(0, 1ull << 60).zeros(64),
               "metadata count 1152921504606846976 cannot fit in the 64 bytes left"});
  c.push_back({"key length past end", Bytes{}.header(0, 1).u64(1000).zeros(8),
               "metadata key #0: metadata key length 1000 at offset 24 runs past the end of the file"});
  // Adding this length to the current offset would wrap around to a small number, so a check of
  // the form "offset + length <= size" would accept it.
  c.push_back({"key length 2^64-1", Bytes{}.header(0, 1).u64(~0ull).zeros(8),
               "metadata key #0: metadata key length 18446744073709551615 at offset 24 runs past the end of the file"});
  // The offset is that of the length field: 24 for the header, 9 for the key and 4 for the value
  // type make 37.
  c.push_back({"string value past end", Bytes{}.header(0, 1).str("k").u32(8).u64(50).zeros(4),
               "metadata key \"k\": string length 50 at offset 37 runs past the end of the file"});
  c.push_back({"unknown value type", Bytes{}.header(0, 1).str("k").u32(13).zeros(8),
               "metadata key \"k\": unknown value type 13"});
  c.push_back({"value truncated", Bytes{}.header(0, 1).str("k").u32(10).zeros(4),
               "metadata key \"k\": file ends inside value at offset 37"});
  c.push_back({"bool not 0 or 1", Bytes{}.header(0, 1).str("k").u32(7).u8(2).zeros(12),
               "metadata key \"k\": bool value 2 is neither 0 nor 1"});
  // Each string needs at least its 8-byte length, and 2^61 times 8 is 2^64, which wraps to 0. A
  // check that multiplies the count without care would find that the array fits.
  c.push_back({"huge array", Bytes{}.header(0, 1).str("k").u32(9).u32(8).u64(1ull << 61).zeros(16),
               "metadata key \"k\": array of 2305843009213693952 string values cannot fit in the 16 bytes left"});
  c.push_back({"array unknown element type", Bytes{}.header(0, 1).str("k").u32(9).u32(77).u64(1).zeros(8),
               "metadata key \"k\": unknown array element type 77"});
  c.push_back({"array string past end",
               Bytes{}.header(0, 1).str("k").u32(9).u32(8).u64(2).str("ab").u64(99).zeros(4),
               "metadata key \"k\": item 1: string length 99 at offset 59 runs past the end of the file"});
  {
    // Writes five array headers, each the single item of the one before. The first four are
    // accepted and the fifth is refused, hence four "item 0" steps in the text.
    Bytes deep;
    deep.header(0, 1).str("k").u32(9);
    for (int i = 0; i < 5; ++i) deep.u32(9).u64(1);
    deep.zeros(16);
    c.push_back({"arrays nested too deep", deep, "metadata key \"k\": item 0: item 0: item 0: item 0: arrays nested deeper than 4 levels"});
  }
  c.push_back({"duplicate key", Bytes{}.header(0, 2).str("k").u32(4).u32(1).str("k").u32(4).u32(2),
               "metadata key \"k\": appears twice"});
  c.push_back({"alignment wrong type", Bytes{}.header(0, 1).str("general.alignment").u32(10).u64(32),
               "metadata key \"general.alignment\": is uint64, expected uint32"});
  c.push_back({"alignment not power of two", Bytes{}.header(0, 1).str("general.alignment").u32(4).u32(24),
               "metadata key \"general.alignment\": alignment 24 is not a power of two"});
  c.push_back({"alignment zero", Bytes{}.header(0, 1).str("general.alignment").u32(4).u32(0),
               "metadata key \"general.alignment\": alignment 0 is not a power of two"});
  c.push_back({"tensor name past end", Bytes{}.header(1, 0).u64(500).zeros(24),
               "tensor #0: tensor name length 500 at offset 24 runs past the end of the file"});
  c.push_back({"too many dims", Bytes{}.header(1, 0).str("w").u32(5).zeros(48),
               "tensor \"w\": 5 dimensions, expected 1 to 4"});
  c.push_back({"zero dims", Bytes{}.header(1, 0).str("w").u32(0).zeros(48), "tensor \"w\": 0 dimensions, expected 1 to 4"});
  // The four dimensions start at offset 37 and the file ends at 65, so the fourth, at 61, has only
  // 4 of its 8 bytes.
  c.push_back({"dims truncated", Bytes{}.header(1, 0).str("w").u32(4).u64(2).zeros(20),
               "tensor \"w\": file ends inside dimension at offset 61"});
  // 2^32 times 2^32 is 2^64, which wraps to 0 elements, while either dimension alone is
  // acceptable.
  c.push_back({"element count overflow", Bytes{}.header(1, 0).tensor("w", {1ull << 32, 1ull << 32}, 0, 0).zeros(32),
               "tensor \"w\": element count overflows"});
  // Four bytes per element would overflow here too; the text fixes that the dimension itself is
  // reported first.
  c.push_back({"dimension past int64", Bytes{}.header(1, 0).tensor("w", {1ull << 63}, 0, 0).zeros(32),
               "tensor \"w\": dimension 0 is 9223372036854775808, too large"});
  // The dimension and the element count both fit; the overflow comes from 2^62 elements of 4
  // bytes, which is 2^64.
  c.push_back({"byte size overflow", Bytes{}.header(1, 0).tensor("w", {1ull << 62, 1}, 0, 0).zeros(32),
               "tensor \"w\": byte size overflows"});
  c.push_back({"unknown tensor type", Bytes{}.header(1, 0).tensor("w", {8}, 99, 0).zeros(32),
               "tensor \"w\": unknown tensor type 99"});
  // Blocks do not span rows, so the first dimension must itself be a multiple of 256.
  c.push_back({"row not whole blocks", Bytes{}.header(1, 0).tensor("w", {100, 2}, 12, 0).zeros(32),
               "tensor \"w\": row of 100 elements is not a multiple of the Q4_K block size 256"});
  c.push_back({"misaligned tensor offset", Bytes{}.header(1, 0).tensor("w", {8}, 0, 4).pad_to(32).zeros(64),
               "tensor \"w\": data offset 4 is not a multiple of the alignment 32"});
  c.push_back({"tensor data past end", Bytes{}.header(1, 0).tensor("w", {8}, 0, 32).pad_to(32).zeros(48),
               "tensor \"w\": data at offset 32 with 32 bytes runs past the end of the file"});
  // The offset is 2^64 - 32, a valid multiple of 32. Adding the tensor's 32 bytes wraps to 0, so a
  // plain sum would look as if it were inside the file.
  c.push_back({"tensor offset near 2^64",
               Bytes{}.header(1, 0).tensor("w", {8}, 0, 0xFFFFFFFFFFFFFFE0ull).pad_to(32).zeros(32),
               "tensor \"w\": data at offset 18446744073709551584 with 32 bytes runs past the end of the file"});
  // The directory ends at byte 57 and the data section starts at the next multiple of 32, which is
  // 64.
  c.push_back({"data section missing", Bytes{}.header(1, 0).tensor("w", {8}, 0, 0),
               "data section at offset 64 starts past the end of the file (57 bytes)"});
  // The two regions are adjacent and do not overlap, so the repeated name is the fault being
  // tested.
  c.push_back({"duplicate tensor", Bytes{}.header(2, 0).tensor("w", {8}, 0, 0).tensor("w", {8}, 0, 32).pad_to(32).zeros(64),
               "tensor \"w\": appears twice"});
  // Regions are compared in order of offset, whatever the directory's order.
  c.push_back({"tensors overlap", Bytes{}.header(3, 0).tensor("b", {8}, 0, 64).tensor("c", {8}, 0, 96).tensor("a", {24}, 0, 0)
                                      .pad_to(32).zeros(128),
               "tensor \"a\": data at offset 0 with 96 bytes overlaps tensor \"b\" at offset 64"});
  // With equal offsets the tensor listed first is named first, so the ordering by offset has to
  // keep the directory order for ties.
  c.push_back({"tensors share an offset", Bytes{}.header(2, 0).tensor("w", {8}, 0, 0).tensor("v", {8}, 0, 0).pad_to(32).zeros(32),
               "tensor \"w\": data at offset 0 with 32 bytes overlaps tensor \"v\" at offset 0"});
  return c;
}

TEST(GgufHostile, EveryCaseIsRefusedWithItsText) {
  for (Hostile& h : hostile_cases()) {
    SCOPED_TRACE(h.name);
    auto f = GgufFile::from_bytes(h.bytes.b);
    // An accepted file ends the whole test, since there is no error to compare; a wrong text is
    // recorded and the loop goes on.
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), h.error);
  }
}

TEST(GgufHostile, EveryTruncationOfAValidFileIsRefused) {
  const Bytes good = valid_file();
  auto whole = GgufFile::from_bytes(good.b);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->read_f32("w").value(), std::vector<float>(8, 0.0f));
  // Runs from the empty file to one byte short, n = 159, where the header, metadata and directory
  // are complete and just the last byte of tensor data is absent.
  for (std::size_t n = 0; n < good.b.size(); ++n) {
    auto f = GgufFile::from_bytes(std::span(good.b).first(n));
    EXPECT_FALSE(f.has_value()) << "prefix of " << n << " bytes accepted";
  }
}

// Arrays stay as compact as the file: numbers in place, strings as views.
// A 64 MiB byte array once took about 49 bytes of memory per element.
TEST(GgufArrays, LargeArraysTakeNoMoreMemoryThanTheirBytes) {
  constexpr std::size_t kCount = std::size_t{64} << 20;
  Bytes f;
  f.header(0, 3).str("big").u32(9).u32(0).u64(kCount);
  // Remembers where the array's items start, so that markers can be written into them after the
  // zeros are added.
  const std::size_t at = f.b.size();
  f.zeros(kCount);
  // Marks every 4099th byte with a value that depends on its index; index 4099 gets 83. Reading an
  // item from the wrong place then shows without checking all 64 Mi items.
  for (std::size_t i = 0; i < kCount; i += 4099) f.b[at + i] = std::byte{static_cast<std::uint8_t>(i % 251)};
  f.str("words").u32(9).u32(8).u64(3).str("x").str("").str("yz");
  // The two inner arrays differ in element type: two floats, 1.5 and -1.0, then a single bool.
  f.str("nested").u32(9).u32(9).u64(2).u32(6).u64(2).u32(0x3fc00000).u32(0xbf800000).u32(7).u64(1).u8(1);
  // ru_maxrss is a peak that does not fall again, so the reading is taken after f is built and the
  // difference shows growth beyond that. The limit below is 192 MiB, against about 3 GiB at 49
  // bytes per element.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto g = GgufFile::from_bytes(f.b);
  ASSERT_TRUE(g.has_value()) << g.error();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The copy of the bytes, and not tens of times more (ru_maxrss is in KiB).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 3 * static_cast<long>(kCount >> 10));
  const GgufArray* big = g->get_array("big").value();
  ASSERT_EQ(big->size(), kCount);
  for (std::size_t i = 0; i < kCount; i += 4099) {
    ASSERT_EQ(std::get<std::uint8_t>(big->at(i).value), i % 251) << i;
  }
  // Index 1 carries no marker and must still be zero.
  EXPECT_EQ(std::get<std::uint8_t>(big->at(1).value), 0);
  const GgufArray* words = g->get_array("words").value();
  ASSERT_EQ(words->strings, (std::vector<std::string_view>{"x", "", "yz"}));
  const GgufArray* nested = g->get_array("nested").value();
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ(std::get<float>(nested->arrays[0].at(0).value), 1.5f);
  EXPECT_EQ(std::get<float>(nested->arrays[0].at(1).value), -1.0f);
  EXPECT_TRUE(std::get<bool>(nested->arrays[1].at(0).value));
  EXPECT_EQ(std::get<GgufArray>(nested->at(1).value).element_type, GgufValueType::kBool);
}

// Metadata that would take more memory than the limit is refused with a
// clear text, before the memory is reserved.
TEST(GgufArrays, MetadataBeyondTheMemoryLimitIsRefused) {
  // limit is passed to from_bytes as the most memory the metadata may take, and error is the
  // complete expected text.
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t limit;
    const char* error;
  };
  Bytes strings;
  // The 2000 strings are really present, so the count fits the file and the memory limit is what
  // refuses it. On a 64-bit machine the views alone take 2000 times 16, or 32000 bytes, above the
  // limit of 16384.
  strings.header(0, 1).str("k").u32(9).u32(8).u64(2000);
  for (int i = 0; i < 2000; ++i) strings.str("s");
  Bytes nested;
  // Empty inner arrays take 12 bytes each in the file, about 60 KB in total and below the limit of
  // 65536. The refusal shows that the memory for the array objects is counted, not the file size.
  nested.header(0, 1).str("k").u32(9).u32(9).u64(5000);
  for (int i = 0; i < 5000; ++i) nested.u32(0).u64(0);
  Bytes long_string;
  long_string.header(0, 1).str("k").u32(8).str(std::string(100000, 'a'));
  Bytes bools;
  // The third item is invalid, and items are counted from 0, so the text names item 2. This checks
  // bools inside an array, apart from the single bool value in the hostile cases.
  bools.header(0, 1).str("k").u32(9).u32(7).u64(3).u8(1).u8(0).u8(3);
  const Case cases[] = {
      {"string views", strings, 16384, "metadata key \"k\": metadata needs more than 16384 bytes of memory"},
      {"nested arrays", nested, 65536, "metadata key \"k\": metadata needs more than 65536 bytes of memory"},
      {"one long string", long_string, 65536, "metadata key \"k\": metadata needs more than 65536 bytes of memory"},
      {"many keys", Bytes{}.header(0, 2).str("a").u32(4).u32(1).str("b").u32(4).u32(2), 200,
       "metadata key \"b\": metadata needs more than 200 bytes of memory"},
      {"bool array item not 0 or 1", bools, kGgufMetadataLimit, "metadata key \"k\": item 2: bool value 3 is neither 0 nor 1"},
  };
  for (const Case& c : cases) {
    auto g = GgufFile::from_bytes(c.bytes.b, c.limit);
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_EQ(g.error(), c.error) << c.name;
  }
  // The same files are read under the default limit (the bool case aside).
  for (const Case& c : cases) {
    // The default limit marks the bool case, which is invalid under any limit. The others must
    // load, which proves that their files are well formed and that the small limit alone caused
    // the refusal.
    if (c.limit != kGgufMetadataLimit) {
      EXPECT_TRUE(GgufFile::from_bytes(c.bytes.b).has_value()) << c.name;
    }
  }
}

TEST(GgufHostile, MissingFileNamesThePath) {
  auto f = GgufFile::open("/nonexistent/model.gguf");
  ASSERT_FALSE(f.has_value());
  // The system's reason is passed on with its error number, so a wrong path is not mistaken for a
  // damaged file.
  EXPECT_EQ(f.error(), "open /nonexistent/model.gguf: No such file or directory (os error 2)");
}

}  // namespace
