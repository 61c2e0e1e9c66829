// Session bundles: reading the stored text, and the operations a reference
// puts in front of a script.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qel/browser/bundle.hpp"

namespace qel::browser {
namespace {

using Op = BrowseOp;

// The secret store of the tests: texts by (service, key), every lookup recorded.
class MemorySecrets : public SecretSource {
 public:
  std::map<std::pair<std::string, std::string>, std::string> stored;
  // Holds the service as it was passed, before any default, so that a test can tell an absent
  // service from an empty one.
  std::vector<std::pair<std::optional<std::string>, std::string>> asked;

  std::expected<std::string, std::string> get(const std::optional<std::string>& service, std::string_view key) override {
    // Recorded before the lookup, so requests that fail are seen too.
    asked.emplace_back(service, std::string(key));
    // The default replaces an absent service only; an empty string remains a key of its own.
    auto it = stored.find({service.value_or("qel-runtime"), std::string(key)});
    if (it == stored.end()) {
      return std::unexpected(R"({"code":"not_found","message":"no secret","context":{"key":")" + std::string(key) +
                             R"(","service":")" + service.value_or("qel-runtime") + R"("}})");
    }
    return it->second;
  }
};

std::vector<BrowseOp> script_ops() { return {Op{Op::Observe{}}, Op{Op::Click{"el_0"}}}; }

// Reduces a plan to its order and origin, the operation name with from_bundle; the values the
// operations carry are checked in OperationsCarryTheBundleValues.
std::vector<std::pair<std::string, bool>> names(const std::vector<PlannedOp>& ops) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& p : ops) out.emplace_back(std::string(p.op.name()), p.from_bundle);
  return out;
}

TEST(SessionBundle, WithoutReferenceTheScriptRunsAsWritten) {
  MemorySecrets secrets;
  auto ops = resolve_session_ref(std::nullopt, script_ops(), secrets);
  ASSERT_TRUE(ops);
  EXPECT_EQ(names(*ops), (std::vector<std::pair<std::string, bool>>{{"observe", false}, {"click", false}}));
  // Without a reference the store is not asked at all, so such a run cannot fail on a missing
  // secret.
  EXPECT_TRUE(secrets.asked.empty());
}

TEST(SessionBundle, ExpansionPutsTheBundleFirst) {
  struct Row {
    const char* what;
    const char* bundle;
    std::vector<std::pair<std::string, bool>> expected;
  };
  const std::vector<std::pair<std::string, bool>> script = {{"observe", false}, {"click", false}};
  // Takes its list by value and appends the script, so a row spells out only the operations the
  // bundle adds.
  auto with = [&](std::vector<std::pair<std::string, bool>> front) {
    front.insert(front.end(), script.begin(), script.end());
    return front;
  };
  // The order is fixed whatever the order of the members: "everything" starts with the storage,
  // yet cookies come first, then headers, then one operation for each origin. Empty cookies and
  // headers add nothing, but an origin without items still adds its operation. Bundles and cookies
  // may also be arrays with their fields by position, such as ["s","v","d"] for name, value and
  // domain; in a short array the members not reached count as empty.
  const Row rows[] = {
      {"empty object", "{}", script},
      {"empty members", R"({"cookies":[],"headers":{},"local_storage":{}})", script},
      {"unknown members skipped", R"({"cookiez":[1],"extra":{"a":[]}})", script},
      {"cookies only", R"({"cookies":[{"name":"a","value":"b","domain":"c"}]})", with({{"set_cookies", true}})},
      {"headers only", R"({"headers":{"X-Token":"t"}})", with({{"set_extra_headers", true}})},
      {"an origin without items", R"({"local_storage":{"http://h":{}}})", with({{"set_local_storage", true}})},
      {"everything", R"({"local_storage":{"http://b":{"k":"v"},"http://a":{"k":"v"}},"headers":{"H":"v"},)"
                     R"("cookies":[["s","v","d"],["t","w","d"]]})",
       with({{"set_cookies", true}, {"set_extra_headers", true}, {"set_local_storage", true}, {"set_local_storage", true}})},
      {"array form", R"([[["s","v","d"]],{"H":"v"},{"http://a":{"k":"v"}}])",
       with({{"set_cookies", true}, {"set_extra_headers", true}, {"set_local_storage", true}})},
      {"short array form", R"([[]])", script},
  };
  for (const Row& row : rows) {
    MemorySecrets secrets;
    secrets.stored[{"qel-runtime", "login"}] = row.bundle;
    auto ops = resolve_session_ref(SessionRef{std::nullopt, "login"}, script_ops(), secrets);
    // Asserted before the names are compared, because the plan can be dereferenced only on
    // success; the error is printed with the row.
    ASSERT_TRUE(ops) << row.what << ": " << ops.error();
    EXPECT_EQ(names(*ops), row.expected) << row.what;
  }
}

TEST(SessionBundle, OperationsCarryTheBundleValues) {
  MemorySecrets secrets;
  // The neighbouring literals join into one JSON text. It holds the cases that need care: a null
  // same_site, a header given twice and origins written out of sorted order.
  secrets.stored[{"svc", "k"}] =
      R"({"cookies":[{"name":"sid","value":"v1","domain":"127.0.0.1","same_site":null},)"
      R"({"name":"pref","value":"v2","domain":"d","path":"/app","secure":true,"http_only":true,"same_site":"Strict"}],)"
      R"("headers":{"A":"1","A":"2","B":"3"},"local_storage":{"http://a:1":{"t":"x","u":"y"},"http://0":{}}})";
  // The script is empty, so the four operations all come from the bundle: one for the cookies, one
  // for the headers and one for each of the two origins.
  auto ops = resolve_session_ref(SessionRef{"svc", "k"}, {}, secrets);
  ASSERT_TRUE(ops) << ops.error();
  ASSERT_EQ(ops->size(), 4u);
  // The first cookie leaves out path, secure and http_only and gets "/", false and false; its null
  // same_site reads as no value.
  const std::vector<CookieParam> cookies = {{"sid", "v1", "127.0.0.1", "/", false, false, std::nullopt},
                                            {"pref", "v2", "d", "/app", true, true, "Strict"}};
  EXPECT_EQ((*ops)[0].op, (Op{Op::SetCookies{cookies}}));
  // Of the two values given for "A" the later one wins.
  EXPECT_EQ((*ops)[1].op, (Op{Op::SetExtraHeaders{{{"A", "2"}, {"B", "3"}}}}));
  EXPECT_EQ((*ops)[2].op, (Op{Op::SetLocalStorage{"http://0", {}}}));
  EXPECT_EQ((*ops)[3].op, (Op{Op::SetLocalStorage{"http://a:1", {{"t", "x"}, {"u", "y"}}}}));
}

// The reference's service reaches the store unchanged: absent stays absent and empty stays empty.
// Filling in the default is left to the store, so resolve_session_ref must not do it on the way.
TEST(SessionBundle, ServiceOfTheReference) {
  MemorySecrets secrets;
  secrets.stored[{"qel-runtime", "k"}] = "{}";
  // Stored under both services so that both lookups succeed; what tells them apart is the recorded
  // request, not the result.
  secrets.stored[{"", "k"}] = "{}";
  ASSERT_TRUE(resolve_session_ref(SessionRef{std::nullopt, "k"}, {}, secrets));
  ASSERT_TRUE(resolve_session_ref(SessionRef{std::string(""), "k"}, {}, secrets));
  ASSERT_EQ(secrets.asked.size(), 2u);
  EXPECT_EQ(secrets.asked[0].first, std::nullopt);
  EXPECT_EQ(secrets.asked[1].first, std::optional<std::string>(""));
}

TEST(SessionBundle, StoreFailure) {
  MemorySecrets secrets;
  auto ops = resolve_session_ref(SessionRef{std::nullopt, "gone"}, script_ops(), secrets);
  ASSERT_FALSE(ops);
  // The store's error text follows the prefix word for word, including the default service that
  // the store itself filled in.
  EXPECT_EQ(ops.error(),
            R"(session_ref: {"code":"not_found","message":"no secret","context":{"key":"gone","service":"qel-runtime"}})");
}

// Refused bundles: the reader's message and position, and nothing of the
// stored values in it (the secret in these texts is "s3cr3t").
TEST(SessionBundle, RefusedBundles) {
  struct Row {
    const char* what;
    const char* bundle;
    // The reader's part of the message only; the loop puts the common prefix in front.
    const char* error;
  };
  // Columns count from 1, and a wrong scalar is reported at its last character: the eight
  // characters of "s3cr3t" with its quotes give column 8. An array is reported just before its
  // bracket, so the one after the 11 characters of {"headers": gives 11, not 12. A repeated field
  // is reported at the end of its second key, and a missing one at the closing brace of its
  // object. Empty input gives column 0.
  const Row rows[] = {
      {"not JSON", "s3cr3t", "expected value at line 1 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"a string", R"("s3cr3t")", "invalid type: string, expected struct SessionBundle at line 1 column 8"},
      {"a number", "12345", "invalid type: integer, expected struct SessionBundle at line 1 column 5"},
      {"trailing characters", R"({"headers":{}} s3cr3t)", "trailing characters at line 1 column 16"},
      {"cookies twice", R"({"cookies":[],"cookies":[]})", "duplicate field `cookies` at line 1 column 23"},
      {"headers not an object", R"({"headers":["s3cr3t"]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {"header value a number", R"({"headers":{"Authorization":12345}})",
       "invalid type: integer, expected a string at line 1 column 33"},
      {"header value null", R"({"headers":{"Authorization":null}})",
       "invalid type: null, expected a string at line 1 column 32"},
      {"storage value not a string", R"({"local_storage":{"http://a":{"token":["s3cr3t"]}}})",
       "invalid type: sequence, expected a string at line 1 column 38"},
      {"storage origin not an object", R"({"local_storage":{"http://a":"s3cr3t"}})",
       "invalid type: string, expected a map at line 1 column 37"},
      {"cookie without name", R"({"cookies":[{"value":"s3cr3t","domain":"d"}]})",
       "missing field `name` at line 1 column 43"},
      {"cookie without value", R"({"cookies":[{"name":"n","domain":"d"}]})", "missing field `value` at line 1 column 37"},
      {"cookie secure null", R"({"cookies":[{"name":"n","value":"s3cr3t","domain":"d","secure":null}]})",
       "invalid type: null, expected a boolean at line 1 column 67"},
      {"cookie secure a string", R"({"cookies":[{"name":"n","value":"v","domain":"d","secure":"s3cr3t"}]})",
       "invalid type: string, expected a boolean at line 1 column 66"},
      {"cookie path a number", R"({"cookies":[{"name":"n","value":"v","domain":"d","path":12345}]})",
       "invalid type: integer, expected a string at line 1 column 61"},
      {"cookie value a float", R"({"cookies":[{"name":"n","value":1.5,"domain":"d"}]})",
       "invalid type: floating point, expected a string at line 1 column 35"},
      {"cookie a string", R"({"cookies":["s3cr3t"]})", "invalid type: string, expected struct CookieParam at line 1 column 20"},
  };
  for (const Row& row : rows) {
    MemorySecrets secrets;
    secrets.stored[{"qel-runtime", "k"}] = row.bundle;
    auto ops = resolve_session_ref(SessionRef{std::nullopt, "k"}, script_ops(), secrets);
    // Has to stop the test if a bundle is accepted, since error() may be read only from a failed
    // result.
    ASSERT_FALSE(ops) << row.what;
    EXPECT_EQ(ops.error(), std::string("session_ref value is not a valid SessionBundle: ") + row.error) << row.what;
    // The exact match above already rules this out for the present rows; the two searches keep the
    // rule in force if an expected message is changed to quote the value it refuses. The number
    // 12345 plays the part of the secret in rows where the value is not text.
    EXPECT_EQ(ops.error().find("s3cr3t"), std::string::npos) << row.what;
    EXPECT_EQ(ops.error().find("12345"), std::string::npos) << row.what;
  }
}

}  // namespace
}  // namespace qel::browser
