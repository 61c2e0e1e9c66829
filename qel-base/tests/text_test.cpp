/*
 * Checks the UTF-8 and Unicode functions of qel::text: finding and replacing invalid bytes, moving
 * an index to a character boundary, decoding and encoding, character properties, case mapping,
 * trimming and splitting. Most tests walk a local table of inputs and expected results and add the
 * case name to the message, so that a failure names its row. Malformed input is written as byte
 * escapes, and what one function makes of it is often passed to a second one that must agree. ICU
 * serves as the reference for white space, and a plain byte loop for the ASCII case helpers. The
 * tests share no state and can run in any order.
 */
#include "qel/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace qel::text {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Utf8Error; in the unnamed namespace below it would not be found. The optional errors compared
// further down print their content through it too.
void PrintTo(const Utf8Error& e, std::ostream* os) {
  *os << "{valid_up_to " << e.valid_up_to << ", error_len " << e.error_len << "}";
}
}  // namespace qel::text

namespace {

using qel::text::Utf8Error;
namespace text = qel::text;

// An error is a pair: how many bytes before it are valid, and how long the bad sequence is. Length
// 0 is kept for input that ends inside a sequence which more bytes could still complete, so a lone
// C3 gives {0, 0} while a lone 80 gives {0, 1}.
TEST(Utf8Validation, FirstInvalidByteAndSequenceLength) {
  struct Case {
    const char* name;
    std::string bytes;
    // No value means that the whole input is valid.
    std::optional<Utf8Error> error;
  };
  // Literals such as "\xE2\x82" "a" are split because a hex escape takes in every hex digit that
  // follows, and the letter would become part of it. In that row E2 82 is a good start of three
  // bytes and the letter breaks it, hence {0, 2}. In the last row 8 letters, 2 bytes and 9 letters
  // make 19 valid bytes before the cut-off C3.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii", "hello", std::nullopt},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"largest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"last before surrogates", "\xED\x9F\xBF", std::nullopt},
      {"first after surrogates", "\xEE\x80\x80", std::nullopt},
      {"nul byte", std::string("a\0b", 3), std::nullopt},
      {"lone continuation", "\x80", Utf8Error{0, 1}},
      {"overlong two bytes", "\xC0\x80", Utf8Error{0, 1}},
      {"overlong C1", "\xC1\xBF", Utf8Error{0, 1}},
      {"overlong three bytes", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"overlong four bytes", "\xF0\x80\x80\x80", Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"F5 lead", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"FF byte", "ab\xC3\xA9\xFF", Utf8Error{4, 1}},
      {"truncated two-byte at end", "\xC3", Utf8Error{0, 0}},
      {"truncated three-byte at end", "a\xE2\x82", Utf8Error{1, 0}},
      {"truncated four-byte at end", "\xF0\x9F\x98", Utf8Error{0, 0}},
      {"broken three-byte in the middle", "\xE2\x82" "a", Utf8Error{0, 2}},
      {"broken four-byte in the middle", "\xF0\x9F\x98" "a", Utf8Error{0, 3}},
      {"after a long ascii run", "aaaaaaaaaaaaaaaaa\x80", Utf8Error{17, 1}},
      {"after a long ascii run and a valid char", "aaaaaaaa\xC3\xA9" "aaaaaaaaa\xC3", Utf8Error{19, 0}},
  };
  for (const Case& c : cases) {
    // The three functions answer the same question in different detail, so one expected value
    // drives them all and they cannot drift apart.
    EXPECT_EQ(text::check_utf8(c.bytes), c.error) << c.name;
    EXPECT_EQ(text::is_valid_utf8(c.bytes), !c.error) << c.name;
    EXPECT_EQ(text::first_invalid_utf8(c.bytes),
              c.error ? c.error->valid_up_to : std::string_view::npos)
        << c.name;
  }
}

// A bad sequence becomes one U+FFFD (EF BF BD) for its longest start that could still have been
// valid. F0 9F 98 before a letter is such a start and gives one; after E0 the byte 80 is not
// allowed, so E0 80 80 gives three.
TEST(Utf8Validation, LossyReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"valid unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"broken four-byte is one", "a\xF0\x9F\x98" "b", "a\xEF\xBF\xBD" "b"},
      {"overlong is one per byte", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate is one per byte", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end is one", "x\xE2\x82", "x\xEF\xBF\xBD"},
      {"lone continuation bytes", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::string got = text::to_utf8_lossy(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Whatever came in, the result must itself pass validation, since callers may hand it on as
    // UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(got)) << c.name;
  }
}

TEST(Utf8Boundaries, BoundariesFloorCeilTruncate) {
  // a | é (2) | € (3) | 😀 (4): boundaries at 0, 1, 3, 6, 10.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Indexes 0 to 11 for a text of 10 bytes: the end, 10, counts as a boundary, and 11, past the
  // end, does not.
  const bool expected[] = {true, true, false, true, false, false, true, false, false, false, true, false};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(text::is_char_boundary(s, i), expected[i]) << i;
  }
  // Rounding down and up leaves a boundary where it is: index 4 lies inside the euro sign and goes
  // to 3 or 6, while 3 stays 3 both ways. Index 11 is brought back to the size, 10, by both
  // functions.
  const std::size_t floors[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  const std::size_t ceils[] = {0, 1, 3, 3, 6, 6, 6, 10, 10, 10, 10, 10};
  for (std::size_t i = 0; i < std::size(floors); ++i) {
    EXPECT_EQ(text::floor_char_boundary(s, i), floors[i]) << i;
    EXPECT_EQ(text::ceil_char_boundary(s, i), ceils[i]) << i;
  }
  EXPECT_EQ(text::truncate_to_boundary(s, 0), "");
  EXPECT_EQ(text::truncate_to_boundary(s, 2), "a");
  // Byte 5 is inside the euro sign, so the cut moves down to 3 and keeps two characters. The
  // result may be shorter than the limit but not longer.
  EXPECT_EQ(text::truncate_to_boundary(s, 5), "a\xC3\xA9");
  EXPECT_EQ(text::truncate_to_boundary(s, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(text::truncate_to_boundary(s, 10), s);
  // A limit beyond the size returns the whole text.
  EXPECT_EQ(text::truncate_to_boundary(s, 1000), s);
  // In an empty text the start is also the end, so 0 is a boundary.
  EXPECT_TRUE(text::is_char_boundary("", 0));
  EXPECT_FALSE(text::is_char_boundary("", 1));
}

TEST(Utf8Decoding, IteratesCodePointsWithOffsets) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  // Begin and end come from separate chars() calls, so iterators over the same text must compare
  // equal at its end even when their range objects differ. They also must not depend on the
  // temporary range, only on s.
  for (auto it = text::chars(s).begin(); it != text::chars(s).end(); ++it) {
    cps.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', U'é', U'€', U'😀'}));
  // Offsets are byte positions where the characters start, so they grow by the encoded lengths 1,
  // 2 and 3.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 6}));
  EXPECT_EQ(text::char_count(s), 4u);

  std::u32string bad;
  // FF is one bad sequence and the cut-off E2 82 another, so two replacements stand between the
  // letters and decoding picks up again at b.
  for (char32_t c : text::chars("a\xFF\xE2\x82" "b")) bad.push_back(c);
  EXPECT_EQ(bad, U"a\uFFFD\uFFFDb");
  const auto d = text::decode_utf8("\xE2\x82" "b", 0);
  EXPECT_FALSE(d.valid);
  // Even for invalid input the length tells how far to step: 2 passes over E2 82 and leaves the
  // letter to be decoded next.
  EXPECT_EQ(d.length, 2);
  // An offset past the end decodes nothing and reports length 0, which a loop that advances by the
  // length must treat as its end.
  EXPECT_EQ(text::decode_utf8("x", 5).length, 0);
}

TEST(Utf8Decoding, EncodeRoundTripsAndRefusesNonCharacters) {
  struct Case {
    char32_t c;
    std::size_t len;
  };
  // Both sides of each change of length, such as 0x7F with one byte and 0x80 with two, and the
  // neighbours of the surrogate range, 0xD7FF and 0xE000.
  const Case cases[] = {{0, 1},     {0x7F, 1},    {0x80, 2},     {0x7FF, 2},     {0x800, 3},
                        {0xD7FF, 3}, {0xE000, 3}, {0xFFFF, 3},   {0x10000, 4},   {0x10FFFF, 4}};
  for (const Case& c : cases) {
    const std::string e = text::encode_utf8(c.c);
    // Stops the test on a wrong size, as the round trip below would then only add follow-on
    // failures.
    ASSERT_EQ(e.size(), c.len) << std::hex << static_cast<std::uint32_t>(c.c);
    const auto d = text::decode_utf8(e, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, c.c);
    EXPECT_EQ(d.length, c.len);
  }
  // A surrogate and a value above 0x10FFFF have no UTF-8 form; the result is U+FFFD, not an empty
  // string.
  EXPECT_EQ(text::encode_utf8(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(text::encode_utf8(0x110000), "\xEF\xBF\xBD");
}

TEST(UnicodeProperties, Table) {
  struct Case {
    const char* name;
    char32_t c;
    // The rows below fill these flags by position, so a new property must go in the same place in
    // each row.
    bool white_space, alphabetic, numeric, lowercase, uppercase;
  };
  // The properties are not exclusive: roman twelve is alphabetic, numeric and uppercase at once,
  // while the titlecase letter is alphabetic but neither lowercase nor uppercase. The last row
  // lies outside Unicode and must answer false throughout.
  const Case cases[] = {
      {"tab", U'\t', true, false, false, false, false},
      {"line feed", U'\n', true, false, false, false, false},
      {"vertical tab", U'\v', true, false, false, false, false},
      {"form feed", U'\f', true, false, false, false, false},
      {"carriage return", U'\r', true, false, false, false, false},
      {"space", U' ', true, false, false, false, false},
      {"next line U+0085", U'\u0085', true, false, false, false, false},
      {"no-break space U+00A0", U'\u00A0', true, false, false, false, false},
      {"ogham space U+1680", U'\u1680', true, false, false, false, false},
      {"en quad U+2000", U'\u2000', true, false, false, false, false},
      {"hair space U+200A", U'\u200A', true, false, false, false, false},
      {"line separator U+2028", U'\u2028', true, false, false, false, false},
      {"paragraph separator U+2029", U'\u2029', true, false, false, false, false},
      {"narrow no-break space U+202F", U'\u202F', true, false, false, false, false},
      {"medium math space U+205F", U'\u205F', true, false, false, false, false},
      {"ideographic space U+3000", U'\u3000', true, false, false, false, false},
      {"zero width space U+200B", U'\u200B', false, false, false, false, false},
      {"mongolian vowel separator U+180E", U'\u180E', false, false, false, false, false},
      {"byte order mark U+FEFF", U'\uFEFF', false, false, false, false, false},
      {"file separator U+001C", U'\x1C', false, false, false, false, false},
      {"nul", U'\0', false, false, false, false, false},
      {"a", U'a', false, true, false, true, false},
      {"Z", U'Z', false, true, false, false, true},
      {"digit 7", U'7', false, false, true, false, false},
      {"underscore", U'_', false, false, false, false, false},
      {"e acute", U'é', false, true, false, true, false},
      {"A umlaut", U'Ä', false, true, false, false, true},
      {"sharp s", U'ß', false, true, false, true, false},
      {"capital dotted I", U'İ', false, true, false, false, true},
      {"final sigma", U'ς', false, true, false, true, false},
      {"titlecase dz", U'ǅ', false, true, false, false, false},
      {"feminine ordinal", U'ª', false, true, false, true, false},
      {"han", U'中', false, true, false, false, false},
      {"arabic-indic three (Nd)", U'٣', false, false, true, false, false},
      {"superscript two (No)", U'²', false, false, true, false, false},
      {"vulgar half (No)", U'½', false, false, true, false, false},
      {"roman twelve (Nl)", U'Ⅻ', false, true, true, false, true},
      {"emoji", U'😀', false, false, false, false, false},
      {"replacement char", U'\uFFFD', false, false, false, false, false},
      {"beyond Unicode", char32_t{0x110000}, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::is_white_space(c.c), c.white_space) << c.name;
    EXPECT_EQ(text::is_alphabetic(c.c), c.alphabetic) << c.name;
    EXPECT_EQ(text::is_numeric(c.c), c.numeric) << c.name;
    // Has no column of its own: it must equal the union of the two properties before it.
    EXPECT_EQ(text::is_alphanumeric(c.c), c.alphabetic || c.numeric) << c.name;
    EXPECT_EQ(text::is_lowercase(c.c), c.lowercase) << c.name;
    EXPECT_EQ(text::is_uppercase(c.c), c.uppercase) << c.name;
  }
}

// is_white_space keeps its own list of the property; it must match ICU's data.
TEST(UnicodeProperties, WhiteSpaceListMatchesIcuForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // ASSERT ends the loop at the first difference; EXPECT could report over a million code
    // points. The loop includes the surrogates, which the functions must accept as plain values.
    ASSERT_EQ(text::is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

// Lowercasing depends on context and can change the length. A capital sigma becomes the final form
// only when a cased letter comes before it and none follows, looking past case-ignorable
// characters: in "Α.Σ" the full stop is skipped, whereas a sigma alone has nothing before it and
// takes the ordinary form.
TEST(CaseMapping, ToLower) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // These rows hold letters directly in narrow literals, so the compiler must store them as UTF-8
  // for the byte comparison to work.
  const Case cases[] = {
      {"ascii", "MiXeD Case 123!", "mixed case 123!"},
      {"umlauts", "ÄÖÜ", "äöü"},
      {"capital dotted I gains a combining dot", "İ", "i\xCC\x87"},
      {"capital sharp s", "ẞ", "ß"},
      {"kelvin sign", "\u212A", "k"},
      {"titlecase dz", "ǅ", "ǆ"},
      {"final sigma at end of word", "ΟΔΟΣ", "οδος"},
      {"sigma before a letter", "ΣΑ", "σα"},
      {"sigma alone", "Σ", "σ"},
      {"final sigma before space", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"final sigma before punctuation", "ΟΔΟΣ, Α", "οδος, α"},
      {"sigma inside a word", "ΑΣΑ", "ασα"},
      {"final sigma across case-ignorable", "Α.Σ", "α.ς"},
      {"mixed scripts", "HELLO Wörld ΚΌΣΜΕ", "hello wörld κόσμε"},
      {"invalid bytes become U+FFFD", "A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.name;
}

// One character can become several: sharp s turns into two letters, and iota with dialytika and
// tonos into three code points, from 2 bytes to 6. A mapping done in place or one to one would
// fail here.
TEST(CaseMapping, ToUpper) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"ascii", "MiXeD case 123!", "MIXED CASE 123!"},
      {"umlauts", "äöü", "ÄÖÜ"},
      {"sharp s becomes SS", "ß", "SS"},
      {"street", "straße", "STRASSE"},
      {"fi ligature", "\uFB01", "FI"},
      {"n preceded by apostrophe", "ŉ", "ʼN"},
      {"i is not Turkish", "i", "I"},
      {"dotless i", "ı", "I"},
      {"final sigma", "ς", "Σ"},
      {"iota with dialytika and tonos", "ΐ", "\u0399\u0308\u0301"},
      {"Greek keeps its accents", "άλφα", "ΆΛΦΑ"},
      {"lower dz", "ǆ", "Ǆ"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::to_upper(c.in), c.out) << c.name;
}

TEST(CaseMapping, AsciiOnlyHelpers) {
  // Bytes of characters outside ASCII pass through unchanged, so the umlaut keeps its case and,
  // further down, its two cases do not compare equal.
  EXPECT_EQ(text::to_ascii_lower("ÄBC-xyz"), "Äbc-xyz");
  EXPECT_EQ(text::to_ascii_upper("äbc-XYZ"), "äBC-XYZ");
  EXPECT_TRUE(text::eq_ignore_ascii_case("Hello-1", "hELLO-1"));
  EXPECT_FALSE(text::eq_ignore_ascii_case("Ä", "ä"));
  EXPECT_FALSE(text::eq_ignore_ascii_case("ab", "abc"));
}

// The ASCII helpers work eight bytes at a time: every byte value, at every
// alignment and in the tail, must map like the one-byte rule.
TEST(CaseMapping, AsciiHelpersMatchByteRuleForAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t shift = 0; shift < 9; ++shift) {
    // Rotating by shift moves a given byte value to another place within its group of eight;
    // shifts 0 to 7 cover the eight places. The repeated start makes the length 256 + shift, so
    // shift 3 leaves 3 bytes after the last full group.
    const std::string in = all.substr(shift) + all.substr(0, shift) + all.substr(0, shift);
    std::string lower = in, upper = in;
    // Holds whether char is signed or not: bytes from 0x80 up are then negative or above 'Z',
    // outside the range both ways. 'A' is 65 and 65 + 32 is 'a'.
    for (char& ch : lower) if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    for (char& ch : upper) if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    ASSERT_EQ(text::to_ascii_lower(in), lower) << shift;
    ASSERT_EQ(text::to_ascii_upper(in), upper) << shift;
  }
}

TEST(CaseMapping, LongTextsAreMappedWhole) {
  std::string in, out;
  // About 340,000 bytes, in which the final sigma needs its neighbours: work done in pieces must
  // not lose that context where they join.
  for (int i = 0; i < 20'000; ++i) {
    in += "ΟΔΟΣ Straße ";
    out += "οδος straße ";
  }
  EXPECT_EQ(text::to_lower(in), out);
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in, both, start, end;
  };
  // Start and end name the side that is trimmed, so the start column keeps the white space at the
  // end. U+00A0 is encoded as C2 A0, and the lone A0 row makes sure that a search from the end
  // does not take the second byte for the whole character.
  const Case cases[] = {
      {"ascii", " \t\n x y \r\n\v\f", "x y", "x y \r\n\v\f", " \t\n x y"},
      {"next line", "\u0085x\u0085", "x", "x\u0085", "\u0085x"},
      {"no-break space", "\u00A0x\u00A0", "x", "x\u00A0", "\u00A0x"},
      {"ideographic space", "\u3000x\u3000", "x", "x\u3000", "\u3000x"},
      {"zero width space stays", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"file separator stays", "\x1Cx", "\x1Cx", "\x1Cx", "\x1Cx"},
      {"only white space", " \u00A0\t", "", "", ""},
      {"empty", "", "", "", ""},
      {"stray continuation byte is not a space", "x\xA0", "x\xA0", "x\xA0", "x\xA0"},
      {"invalid byte stops trimming", " \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.name;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.name;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.name;
  }
}

TEST(Split, OnWhiteSpace) {
  using V = std::vector<std::string_view>;
  // Runs of white space act as one separator and those at the ends give no piece, so no empty
  // pieces arise.
  EXPECT_EQ(text::split_whitespace(" a  b\tc\u3000d\n"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(text::split_whitespace("x\u00A0y\u0085z"), (V{"x", "y", "z"}));
  EXPECT_EQ(text::split_whitespace("x\u200By"), (V{"x\u200By"}));
  EXPECT_EQ(text::split_whitespace("one"), (V{"one"}));
  EXPECT_EQ(text::split_whitespace(""), V{});
  EXPECT_EQ(text::split_whitespace(" \t "), V{});
}

TEST(Split, OnCharactersKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // The predicate receives decoded code points, not bytes, so a separator of several bytes such as
  // U+00A0 is removed whole.
  auto sep = [](char32_t c) { return c == U',' || c == U'-' || text::is_white_space(c); };
  // Three separators give four pieces, two of them empty: one between the commas and one after the
  // last separator.
  EXPECT_EQ(text::split_chars("a,,b-", sep), (V{"a", "", "b", ""}));
  // Empty input has no separators and so gives one empty piece, where split_whitespace gives none.
  EXPECT_EQ(text::split_chars("", sep), (V{""}));
  EXPECT_EQ(text::split_chars("é\u00A0ü", sep), (V{"é", "ü"}));
}

}  // namespace
