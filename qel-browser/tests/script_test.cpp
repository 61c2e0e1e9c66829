// Reading browse scripts: the records a text gives, and for every refused text
// the exact message and position.
#include <gtest/gtest.h>

#include <string>

#include "qel/browser/script.hpp"

namespace qel::browser {
namespace {

using Op = BrowseOp;

// Uses the non-fatal EXPECT_TRUE because gtest's ASSERT macros work only in functions returning
// void. A refused text is therefore recorded as a failure, with the text and the reader's message,
// and the caller carries on with an empty script.
BrowseScript read_ok(const std::string& text) {
  auto s = read_browse_script(text);
  EXPECT_TRUE(s) << text << "\n" << (s ? "" : s.error().to_string());
  // The result may hold an error here, since the check above does not stop the function.
  // Dereferencing it without this test would read a script that isn't there.
  return s ? *s : BrowseScript{};
}

// Wraps one operation, in object or array form, in a minimal script and returns what was read. A
// wrong count is reported as a failure but still yields a value, so a table loop can go on to its
// next row.
Op only_op(const std::string& op_json) {
  auto s = read_ok(R"({"operations":[)" + op_json + "]}");
  EXPECT_EQ(s.operations.size(), 1u) << op_json;
  // After a refused text the list is empty, so indexing it unguarded would be out of range. The
  // default operation stands in and the caller's comparison runs against that.
  return s.operations.empty() ? Op{} : s.operations[0];
}

TEST(BrowseScript, EmptyScripts) {
  // The script can be written as an object or as an array holding the operations and then the
  // session reference. A null reference and an omitted one both read as no reference, and
  // whitespace around the script is skipped. The operations list itself cannot be left out: a bare
  // [] is among the refused texts further down.
  for (const char* text : {R"({"operations": []})", R"({"operations": [], "session_ref": null})",
                           " \t\r\n{\"operations\":[]}\n ", R"([[]])", R"([[], null])"}) {
    auto s = read_ok(text);
    EXPECT_TRUE(s.operations.empty()) << text;
    EXPECT_FALSE(s.session_ref) << text;
  }
}

TEST(BrowseScript, EveryOperationInObjectAndArrayForm) {
  // One operation written twice, with the value both spellings must give. In the array form the
  // tag comes first and the fields follow by position, without their names.
  struct Row {
    const char* object_form;
    const char* array_form;
    Op expected;
  };
  // Optional trailing fields may be left out in both forms: a keypress without modifiers gets an
  // empty list, a wait without timeout_ms gets 30000. Modifiers and conditions keep their case as
  // written. The cookie row crosses the forms, an array cookie inside the object operation and the
  // reverse, so both cookie spellings are read. In the headers row X-A appears twice and the later
  // value 2 is kept, whereas a repeated field of an operation is refused.
  const Row rows[] = {
      {R"({"op":"navigate","url":"http://127.0.0.1/"})", R"(["navigate","http://127.0.0.1/"])",
       Op{Op::Navigate{"http://127.0.0.1/"}}},
      {R"({"op":"observe"})", R"(["observe"])", Op{Op::Observe{}}},
      {R"({"op":"click","element_id":"el_3"})", R"(["click","el_3"])", Op{Op::Click{"el_3"}}},
      {R"({"op":"type","element_id":"el_1","text":"hé"})", R"(["type","el_1","hé"])", Op{Op::Type{"el_1", "hé"}}},
      {R"({"op":"scroll","delta_y":-400})", R"(["scroll",-400])", Op{Op::Scroll{-400}}},
      {R"({"op":"keypress","key":"Enter"})", R"(["keypress","Enter"])", Op{Op::Keypress{"Enter", {}}}},
      {R"({"op":"keypress","key":"a","modifiers":["Control","SHIFT","hyper"]})",
       R"(["keypress","a",["Control","SHIFT","hyper"]])", Op{Op::Keypress{"a", {"Control", "SHIFT", "hyper"}}}},
      {R"({"op":"wait","condition":"page_loaded"})", R"(["wait","page_loaded"])", Op{Op::Wait{"page_loaded", 30000}}},
      {R"({"op":"wait","condition":"page_loaded","timeout_ms":5000})", R"(["wait","page_loaded",5000])",
       Op{Op::Wait{"page_loaded", 5000}}},
      {R"({"op":"wait","condition":"Page_Loaded","timeout_ms":18446744073709551615})",
       R"(["wait","Page_Loaded",18446744073709551615])", Op{Op::Wait{"Page_Loaded", UINT64_MAX}}},
      {R"({"op":"set_cookies","cookies":[]})", R"(["set_cookies",[]])", Op{Op::SetCookies{}}},
      {R"({"op":"set_cookies","cookies":[["sid","v","d"]]})", R"(["set_cookies",[{"name":"sid","value":"v","domain":"d"}]])",
       Op{Op::SetCookies{{CookieParam{"sid", "v", "d", "/", false, false, std::nullopt}}}}},
      {R"({"op":"set_extra_headers","headers":{"X-A":"1","X-A":"2","B":""}})", R"(["set_extra_headers",{"B":"","X-A":"2"}])",
       Op{Op::SetExtraHeaders{{{"B", ""}, {"X-A", "2"}}}}},
      {R"({"op":"set_local_storage","origin":"http://h:1","items":{}})", R"(["set_local_storage","http://h:1",{}])",
       Op{Op::SetLocalStorage{"http://h:1", {}}}},
  };
  for (const Row& row : rows) {
    // Both spellings are compared with the same expected value, so the two forms cannot drift
    // apart without one of these checks failing. The row's own text is printed to show which
    // spelling broke.
    EXPECT_EQ(only_op(row.object_form), row.expected) << row.object_form;
    EXPECT_EQ(only_op(row.array_form), row.expected) << row.array_form;
  }
}

TEST(BrowseScript, OpTagAnywhereAndOtherKeysSkipped) {
  // The tag comes second here, after an unrelated key. The url is a field of navigate but not of
  // observe, so it is skipped whatever its value, even a nested array that navigate itself would
  // refuse.
  EXPECT_EQ(only_op(R"({"x":1,"op":"observe","url":[1,{"a":null}]})"), (Op{Op::Observe{}}));
  EXPECT_EQ(only_op(R"({"op":"navigate","url":"u","element_id":"e"})"), (Op{Op::Navigate{"u"}}));
  // The url arrives before the tag that gives it meaning, so a reader must not drop or judge
  // fields until the operation is known.
  EXPECT_EQ(only_op(R"({"url":"u","op":"navigate"})"), (Op{Op::Navigate{"u"}}));
  // Skipped keys may repeat; texts stand as written (no trimming, empty allowed).
  EXPECT_EQ(only_op(R"({"op":"click","x":1,"x":2,"element_id":" "})"), (Op{Op::Click{" "}}));
  EXPECT_EQ(only_op(R"({"op":"navigate","url":""})"), (Op{Op::Navigate{""}}));
  // Reading does not check the condition against a list of known names; an unknown one passes
  // through as text. The parentheses around the expected value are needed because the preprocessor
  // would otherwise split the macro argument at the comma inside the braces.
  EXPECT_EQ(only_op(R"({"op":"wait","condition":"nonsense"})"), (Op{Op::Wait{"nonsense", 30000}}));
}

TEST(BrowseScript, CookieDefaultsAndValues) {
  // Three cookies in one list: one with only name, value and domain plus an unknown key, one with
  // its fields out of order and name last, and one with an explicit null same_site.
  auto op = only_op(
      R"({"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","extra":1},)"
      R"({"same_site":"Lax","http_only":true,"secure":true,"path":"/p","domain":"d","value":"","name":"n"},)"
      R"({"name":"a","value":"b","domain":"c","same_site":null}]})");
  // The reference points into op, so op has to stay a named local for as long as cookies is used.
  // std::get throws if the operation read is of another kind, which ends the test as a failure.
  const auto& cookies = std::get<Op::SetCookies>(op.value).cookies;
  // Fatal on purpose: the checks below index up to 2, which would be out of range on a shorter
  // list.
  ASSERT_EQ(cookies.size(), 3u);
  // Only the first three values come from the text. The rest are the defaults for a cookie: path
  // "/", both flags false and no same_site.
  const CookieParam plain{"a", "b", "c", "/", false, false, std::nullopt};
  const CookieParam full{"n", "", "d", "/p", true, true, "Lax"};
  EXPECT_EQ(cookies[0], plain);
  EXPECT_EQ(cookies[1], full);
  // A null same_site equals an absent one, so this cookie matches the first. That leniency does
  // not extend to path, where null is refused as not being a string.
  EXPECT_EQ(cookies[2], plain);
}

TEST(BrowseScript, SessionRefForms) {
  // A reference text and the pair it must give, service first and key second. Service is optional,
  // so null and a missing service both become nullopt, while key is required. Unknown keys are
  // skipped here, unlike at the top level of the script.
  struct Row {
    const char* ref;
    SessionRef expected;
  };
  const Row rows[] = {
      {R"({"key":"login"})", {std::nullopt, "login"}},
      {R"({"service":null,"key":"login"})", {std::nullopt, "login"}},
      {R"({"service":"","key":"login"})", {std::string(""), "login"}},
      {R"({"key":"k","service":"s","other":[]})", {std::string("s"), "k"}},
      {R"(["s","k"])", {std::string("s"), "k"}},
      {R"([null,"k"])", {std::nullopt, "k"}},
  };
  for (const Row& row : rows) {
    // The first literal is made a std::string because two C strings cannot be joined with +.
    auto s = read_ok(std::string(R"({"operations":[],"session_ref":)") + row.ref + "}");
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(s.session_ref) << row.ref;
    EXPECT_EQ(*s.session_ref, row.expected) << row.ref;
  }
}

TEST(BrowseScript, ReadsOperationsInOrder) {
  // Mixes object and array forms in one list and puts session_ref ahead of operations, so neither
  // the order of the top-level keys nor the form of a neighbour may matter. The delta_y of
  // 2147483647 is the largest value an i32 holds; one more is refused in the table below.
  auto s = read_ok(R"({"session_ref":{"key":"k"},"operations":[{"op":"observe"},["click","el_0"],{"op":"scroll","delta_y":2147483647}]})");
  ASSERT_EQ(s.operations.size(), 3u);
  EXPECT_EQ(s.operations[0].name(), "observe");
  EXPECT_EQ(s.operations[1].name(), "click");
  EXPECT_EQ(s.operations[2], Op{Op::Scroll{2147483647}});
}

// A text that must be refused. The last two members are std::string rather than C strings because
// some rows build them by joining pieces.
struct Refused {
  const char* what;
  std::string text;
  std::string error;  // message with its position
};

// Puts 15 characters in front of the operation, so an expected column is 15 plus the position
// inside the operation's own text. In {"op":3} the 3 is character 7, which gives column 22.
// Changing this prefix would shift the columns of the rows built with it.
std::string ops(const std::string& op) { return R"({"operations":[)" + op + "]}"; }

// Messages are compared whole, so wording and position are both fixed. A missing field is reported
// at the closing bracket of its object, and a repeated or unknown field at the end of its key,
// before its value is read. A scalar of the wrong type is reported at its last character, but a
// wrong array or object at the character before its opening bracket: null for operations gives
// column 18, {} gives column 14.
TEST(BrowseScript, RefusedTexts) {
  // The tag list is part of the message for an unknown tag, in this order. Adding, renaming or
  // reordering an operation means changing it here too.
  const std::string ten =
      "one of `navigate`, `observe`, `click`, `type`, `scroll`, `keypress`, `wait`, `set_cookies`, "
      "`set_extra_headers`, `set_local_storage`";
  // Numbers fail in two ways. A whole number outside the field's range is an invalid value, as
  // 2147483648 is for i32. A fraction or exponent is an invalid type even when whole, so 3e2 is
  // reported as 300.0, and 18446744073709551616, one past the u64 range, is reported as floating
  // point. Array lengths leave out the tag, so ["navigate"] has length 0. A short array names the
  // full field count, optional ones included, which is why ["wait"] expects 2.
  const Refused rows[] = {
      // The script object.
      {"operations missing", R"({"session_ref": {"key": "k"}})", "missing field `operations` at line 1 column 29"},
      {"unknown top-level key", R"({"operations": [], "ops": []})",
       "unknown field `ops`, expected `operations` or `session_ref` at line 1 column 24"},
      {"unknown key before a broken value", R"({"ops": [,)",
       "unknown field `ops`, expected `operations` or `session_ref` at line 1 column 6"},
      {"operations twice", R"({"operations":[],"operations":[]})", "duplicate field `operations` at line 1 column 29"},
      {"session_ref twice", R"({"session_ref":null,"operations":[],"session_ref":null})",
       "duplicate field `session_ref` at line 1 column 49"},
      {"top level a string", R"("x")", "invalid type: string \"x\", expected struct BrowseScript at line 1 column 3"},
      {"top level null", "null", "invalid type: null, expected struct BrowseScript at line 1 column 4"},
      {"operations null", R"({"operations":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {"operations an object", R"({"operations":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {"array form empty", "[]", "invalid length 0, expected struct BrowseScript with 2 elements at line 1 column 2"},
      {"array form surplus", R"([[],null,1])", "trailing characters at line 1 column 10"},
      {"trailing characters", R"({"operations": []} x)", "trailing characters at line 1 column 20"},
      {"second value", R"({"operations": []}{})", "trailing characters at line 1 column 19"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"blank text", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing comma", R"({"operations":[],})", "trailing comma at line 1 column 18"},
      {"comment", R"({"operations":[] /* c */})", "expected `,` or `}` at line 1 column 18"},
      {"single quotes", R"({'operations':[]})", "key must be a string at line 1 column 2"},
      {"bad escape", R"({"operations":[{"op":"navigate","url":"\q"}]})", "invalid escape at line 1 column 41"},
      {"cut off", R"({"operations":[{"op":"observe"})", "EOF while parsing a list at line 1 column 31"},
      // The operation's tag.
      {"op missing", ops(R"({"url":"u"})"), "missing field `op` at line 1 column 26"},
      {"op empty array", ops("[]"), "missing field `op` at line 1 column 17"},
      {"op capitalised", ops(R"({"op":"Navigate","url":"u"})"),
       "unknown variant `Navigate`, expected " + ten + " at line 1 column 31"},
      {"op a number", ops(R"({"op":3})"), "invalid type: integer `3`, expected variant identifier at line 1 column 22"},
      {"op null", ops(R"({"op":null})"), "invalid type: null, expected variant identifier at line 1 column 25"},
      {"op twice", ops(R"({"op":"observe","op":"observe"})"), "duplicate field `op` at line 1 column 35"},
      {"op unknown before a broken value", ops(R"({"op":"jump","url":[})"),
       "unknown variant `jump`, expected " + ten + " at line 1 column 27"},
      {"operation a string", ops(R"("observe")"),
       "invalid type: string \"observe\", expected internally tagged enum BrowseOp at line 1 column 24"},
      {"operation null", ops("null"), "invalid type: null, expected internally tagged enum BrowseOp at line 1 column 19"},
      // Fields of the operations.
      {"navigate without url", ops(R"({"op":"navigate"})"), "missing field `url` at line 1 column 32"},
      {"field twice", ops(R"({"op":"click","element_id":"a","element_id":"b"})"),
       "duplicate field `element_id` at line 1 column 58"},
      {"type without text", ops(R"({"op":"type","element_id":"e"})"), "missing field `text` at line 1 column 45"},
      {"type with neither field", ops(R"({"op":"type"})"), "missing field `element_id` at line 1 column 28"},
      {"url a number", ops(R"({"op":"navigate","url":1})"), "invalid type: integer `1`, expected a string at line 1 column 39"},
      {"url null", ops(R"({"op":"navigate","url":null})"), "invalid type: null, expected a string at line 1 column 42"},
      {"delta_y with a fraction", ops(R"({"op":"scroll","delta_y":400.5})"),
       "invalid type: floating point `400.5`, expected i32 at line 1 column 45"},
      {"delta_y written with an exponent", ops(R"({"op":"scroll","delta_y":3e2})"),
       "invalid type: floating point `300.0`, expected i32 at line 1 column 43"},
      {"delta_y too large", ops(R"({"op":"scroll","delta_y":2147483648})"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 50"},
      {"delta_y too small", ops(R"({"op":"scroll","delta_y":-2147483649})"),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 51"},
      {"delta_y a string", ops(R"({"op":"scroll","delta_y":"1"})"),
       "invalid type: string \"1\", expected i32 at line 1 column 43"},
      {"timeout_ms negative", ops(R"({"op":"wait","condition":"page_loaded","timeout_ms":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 69"},
      {"timeout_ms too large", ops(R"({"op":"wait","condition":"c","timeout_ms":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 77"},
      {"modifiers null", ops(R"({"op":"keypress","key":"a","modifiers":null})"),
       "invalid type: null, expected a sequence at line 1 column 58"},
      {"modifier not a string", ops(R"({"op":"keypress","key":"a","modifiers":["ctrl",1]})"),
       "invalid type: integer `1`, expected a string at line 1 column 63"},
      {"headers not an object", ops(R"({"op":"set_extra_headers","headers":[]})"),
       "invalid type: sequence, expected a map at line 1 column 51"},
      {"header value a number", ops(R"({"op":"set_extra_headers","headers":{"A":1}})"),
       "invalid type: integer `1`, expected a string at line 1 column 57"},
      {"items value null", ops(R"({"op":"set_local_storage","origin":"o","items":{"k":null}})"),
       "invalid type: null, expected a string at line 1 column 71"},
      {"set_local_storage without items", ops(R"({"op":"set_local_storage","origin":"o"})"),
       "missing field `items` at line 1 column 54"},
      {"cookies missing", ops(R"({"op":"set_cookies"})"), "missing field `cookies` at line 1 column 35"},
      {"cookie without domain", ops(R"({"op":"set_cookies","cookies":[{"name":"a","value":"b"}]})"),
       "missing field `domain` at line 1 column 70"},
      {"cookie secure a string", ops(R"({"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","secure":"true"}]})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 98"},
      {"cookie path null", ops(R"({"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","path":null}]})"),
       "invalid type: null, expected a string at line 1 column 94"},
      {"cookie field twice", ops(R"({"op":"set_cookies","cookies":[{"name":"a","name":"b"}]})"),
       "duplicate field `name` at line 1 column 64"},
      {"cookie a number", ops(R"({"op":"set_cookies","cookies":[7]})"),
       "invalid type: integer `7`, expected struct CookieParam at line 1 column 47"},
      {"cookie array too short", ops(R"({"op":"set_cookies","cookies":[["a","b"]]})"),
       "invalid length 2, expected struct CookieParam with 7 elements at line 1 column 55"},
      // Array forms of operations.
      {"navigate array without url", ops(R"(["navigate"])"),
       "invalid length 0, expected struct variant BrowseOp::Navigate with 1 element at line 1 column 27"},
      {"wait array without condition", ops(R"(["wait"])"),
       "invalid length 0, expected struct variant BrowseOp::Wait with 2 elements at line 1 column 23"},
      {"type array with one field", ops(R"(["type","e"])"),
       "invalid length 1, expected struct variant BrowseOp::Type with 2 elements at line 1 column 27"},
      {"set_local_storage array short", ops(R"(["set_local_storage","o"])"),
       "invalid length 1, expected struct variant BrowseOp::SetLocalStorage with 2 elements at line 1 column 40"},
      {"observe array with a field", ops(R"(["observe",1])"),
       "invalid length 1, expected 0 elements in sequence at line 1 column 28"},
      {"navigate array surplus", ops(R"(["navigate","u","v"])"),
       "invalid length 2, expected 1 element in sequence at line 1 column 35"},
      // The session reference.
      {"session_ref without key", R"({"operations":[],"session_ref":{"service":"s"}})",
       "missing field `key` at line 1 column 46"},
      {"session_ref a string", R"({"operations":[],"session_ref":"login"})",
       "invalid type: string \"login\", expected struct SessionRef at line 1 column 38"},
      {"session_ref key twice", R"({"operations":[],"session_ref":{"key":"a","key":"b"}})",
       "duplicate field `key` at line 1 column 47"},
      {"service a number", R"({"operations":[],"session_ref":{"service":1,"key":"k"}})",
       "invalid type: integer `1`, expected a string at line 1 column 43"},
      {"session_ref array short", R"({"operations":[],"session_ref":["s"]})",
       "invalid length 1, expected struct SessionRef with 2 elements at line 1 column 36"},
  };
  for (const Refused& row : rows) {
    auto s = read_browse_script(row.text);
    // Fatal because the next line reads the error, which exists only if the text was refused. One
    // accepted text therefore ends the loop, while a wrong message below lets the remaining rows
    // run.
    ASSERT_FALSE(s) << row.what;
    EXPECT_EQ(s.error().to_string(), row.error) << row.what << ": " << row.text;
  }
}

// Everything read counts against the nesting limit of 128 levels, inside an
// operation also the values of skipped keys; the script, its operations
// array and the operation object take three levels.
TEST(BrowseScript, NestingLimit) {
  // Builds a script whose skipped key x holds the given number of nested arrays. They are closed
  // again in full, so the text is well formed and depth is the only reason it can be refused.
  auto with_skipped = [](int levels) {
    return R"({"operations":[{"op":"observe","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}";
  };
  // Three outer levels plus 124 make 127, the deepest that still reads. With 125 the total reaches
  // 128 and the text is refused, so the limit itself is already too deep.
  EXPECT_TRUE(read_browse_script(with_skipped(124)));
  auto deep = read_browse_script(with_skipped(125));
  ASSERT_FALSE(deep);
  // The text before the nested arrays is 35 characters long, so column 160 is the 125th opening
  // bracket: reading stops on the bracket that reaches the limit.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 160");
  // Inside a cookie the cookies array and the cookie object add two levels to the usual three.
  // With 123 skipped arrays that again makes 128, which shows that keys skipped in a cookie count
  // as well.
  auto deep_cookie_extra = read_browse_script(
      R"({"operations":[{"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","x":)" +
      std::string(123, '[') + std::string(123, ']') + "}]}]}");
  ASSERT_FALSE(deep_cookie_extra);
  // Compares the bare message, without the position that to_string appends.
  EXPECT_EQ(deep_cookie_extra.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace qel::browser
