#include <gtest/gtest.h>

#include "qel/memgine/code_detect.hpp"

namespace qel::memgine {
namespace {

struct Case {
  const char* name;
  std::string text;
  ContentType expected;
};

TEST(DetectCodeLanguage, Table) {
  using L = CodeLanguage;
  const auto code = [](L l) { return ContentType::code(l); };
  const auto prose = ContentType::natural_language();
  const auto data = ContentType::structured_data();
  const Case cases[] = {
      {"empty", "", prose},
      {"blank", "   \n ", prose},
      {"plain_sentence", "The deploy runs every night at two.", prose},
      {"object", "{\"a\": 1}", data},
      {"brace_then_bracket", "{ a ]", data},
      {"array_with_spaces_around", "  [1, 2, 3]\n", data},
      {"yaml_document", "---\nkey: value", data},
      {"key_lines", "host = example.org\nport: 8080", data},
      {"one_key_line_of_two", "host = example.org\nthis is prose", prose},
      {"single_key_line_is_not_enough", "host: example.org", prose},
      {"long_key_not_counted_two_of_three_still_data", "this_key_is_much_longer_than_thirty: 1\nb: 2\nc: 3", data},
      {"key_with_blank_before_separator", "a b: 1\nc d: 2\ne: 3", prose},
      {"comment_lines_do_not_count", "# a: 1\n// b: 2\nc: 3", prose},
      {"rust_fn_let_mut", "fn main() { let mut x = 1; }", code(L::Rust)},
      {"python_def_paren_semicolon", "def f(x); pass", code(L::Python)},
      {"go_and_sql_one_marker_each", "see fmt.Println and JOIN tables", prose},
      {"tie_goes_to_later_language", "x := 1 and fmt.Println(SELECT * FROM t JOIN u)", code(L::Sql)},
      {"typescript", "interface A { name: string; age: number }", code(L::TypeScript)},
      {"cpp", "#include <vector>\nstd::vector<int> v;", code(L::Cpp)},
      {"shell", "#!/bin/sh\necho hi\n", code(L::Shell)},
      {"java", "public class A { private int x; }", code(L::Java)},
      {"javascript", "const x = require('y'); x === 1", code(L::JavaScript)},
      {"two_strong_markers_no_language", "a ->b =>c", code(L::Other)},
      {"one_strong_one_marker_language", "impl Foo", prose},
      {"strong_and_structure", "x -> { y }", code(L::Other)},
      {"structure_and_two_weak", "class A { use b }", code(L::Other)},
      {"structure_and_one_weak", "class A { b }", prose},
  };
  for (const auto& c : cases) {
    const ContentType got = detect_code_language(c.text);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << got.text() << " " << code_language_name(got.language);
  }
}

TEST(DetectCodeLanguage, StoredValues) {
  EXPECT_EQ(ContentType::natural_language().stored_value(), 10);
  EXPECT_EQ(ContentType::structured_data().stored_value(), 12);
  EXPECT_EQ(ContentType::code(CodeLanguage::Rust).stored_value(), 0);
  EXPECT_EQ(ContentType::code(CodeLanguage::Other).stored_value(), 9);
}

}  // namespace
}  // namespace qel::memgine
