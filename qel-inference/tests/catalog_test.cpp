// Every entry of the built-in catalogue against an independent table of the
// expected values (tests/data/catalog_expected.txt), one line per entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "qel/inference/models/catalog.hpp"

namespace qel::inference {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// An absent value becomes "-", so it cannot be confused with a real 0. %g drops trailing zeros and
// keeps six significant digits, so 3.0 is written as 3 and 0.25 as 0.25.
std::string num(const std::optional<double>& d) {
  if (!d) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%g", *d);
  return b;
}
// Integers have their own overload because %g would shorten large ones: 1048576 would become
// 1.04858e+06.
std::string num(const std::optional<uint64_t>& d) { return d ? std::to_string(*d) : "-"; }

std::string source_text(const ModelSource& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches must be if constexpr, since the lambda is compiled once for every
        // alternative and each branch names members that not every alternative has.
        if constexpr (std::is_same_v<T, ModelSource::Local>) {
          return "local:" + v.hf_repo + ":" + v.hf_filename + ":" + v.tokenizer_repo;
        } else if constexpr (std::is_same_v<T, ModelSource::Mlx>) {
          return "mlx:" + v.hf_repo + ":" + v.hf_weight_file.value_or("-");
        } else if constexpr (std::is_same_v<T, ModelSource::VllmMlx>) {
          return "vllm_mlx:" + v.endpoint + ":" + v.model_name;
        } else if constexpr (std::is_same_v<T, ModelSource::RemoteApi>) {
          return "remote_api:" + v.endpoint + ":" + v.api_key_env + ":[" + join(v.api_key_envs) + "]:" +
                 v.api_version.value_or("-") + ":" + std::string(json::enum_name(v.protocol));
        } else if constexpr (std::is_same_v<T, ModelSource::Proprietary>) {
          // k is null when auth holds another kind, and the line then carries ? in that place.
          // Extra headers are reduced to {} or {...}, so the table shows that there are some but
          // not which.
          const auto* k = std::get_if<ProprietaryAuth::ApiKeyEnv>(&v.auth.value);
          return "proprietary:" + v.provider + ":" + v.endpoint + ":" +
                 (k ? "api_key_env=" + k->env_var : std::string("?")) + ":" + v.protocol.chat_path + ":" +
                 v.protocol.content_type + ":" + (v.protocol.streaming ? "true" : "false") + ":" +
                 (v.protocol.extra_headers.empty() ? "{}" : "{...}");
        } else {
          return "ollama:" + v.model_tag;
        }
      },
      s.value);
}

std::string line_of(const ModelSchema& m) {
  std::vector<std::string> caps, params;
  for (auto c : m.capabilities) caps.emplace_back(json::enum_name(c));
  for (auto p : m.supported_params) params.emplace_back(json::enum_name(p));
  // The order of these parts is the column order of the expected table, so a field added or moved
  // here changes every line of that file.
  std::vector<std::string> parts = {m.id, m.name, m.provider, m.family, m.version, m.param_count,
                                    m.quantization.value_or("-"), std::to_string(m.context_length), join(caps),
                                    join(m.tags), num(m.performance.latency_p50_ms), num(m.performance.latency_p99_ms),
                                    num(m.performance.tokens_per_second), num(m.cost.input_per_mtok),
                                    num(m.cost.output_per_mtok), num(m.cost.size_mb), num(m.cost.ram_mb),
                                    source_text(m.source), join(params)};
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
  return out;
}

TEST(Catalog, EveryEntryMatchesTheExpectedTable) {
  // Without QEL_SOURCE_DIR the path is taken from the working directory, which must then be the
  // source root.
  const char* root = std::getenv("QEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/qel-inference/tests/data/catalog_expected.txt");
  ASSERT_TRUE(in) << "expected table not found";
  std::vector<std::string> expected;
  for (std::string l; std::getline(in, l);) expected.push_back(l);
  auto cat = builtin_catalog();
  // Both sizes are checked with ASSERT before the loop, because it indexes expected by the
  // catalogue's size. A blank line in the file counts as an entry; the newline that ends the last
  // line does not.
  ASSERT_EQ(cat.size(), 39u);
  ASSERT_EQ(expected.size(), 39u);
  for (size_t i = 0; i < cat.size(); ++i) EXPECT_EQ(line_of(cat[i]), expected[i]) << "entry " << i + 1;
}

TEST(Catalog, IdsAndNamesDistinctFlagsFalseFreshLists) {
  auto a = builtin_catalog();
  std::set<std::string> ids, names;
  for (const auto& m : a) {
    ids.insert(m.id);
    names.insert(m.name);
    EXPECT_FALSE(m.available);
    EXPECT_EQ(m.tags.front(), "builtin");
  }
  EXPECT_EQ(ids.size(), 39u);
  EXPECT_EQ(names.size(), 39u);
  // Two calls give equal but separate lists: changing a name in b leaves a as it was.
  auto b = builtin_catalog();
  EXPECT_EQ(a, b);
  b[0].name = "changed";
  EXPECT_NE(a[0].name, b[0].name);
}

TEST(Catalog, EndpointsHaveTheFixedSchemesAndPaths) {
  for (const auto& m : builtin_catalog()) {
    if (auto* r = std::get_if<ModelSource::RemoteApi>(&m.source.value)) {
      EXPECT_TRUE(r->endpoint.starts_with("https://")) << m.id;
      if (m.provider == "anthropic") {
        EXPECT_TRUE(r->endpoint.ends_with("/v1/messages"));
      }
    }
    // The address must end with the port, so neither a path nor a trailing slash may follow it.
    if (auto* v = std::get_if<ModelSource::VllmMlx>(&m.source.value)) {
      EXPECT_TRUE(v->endpoint.starts_with("http://") && v->endpoint.ends_with(":8000")) << m.id;
    }
  }
}

TEST(Catalog, ProprietaryProtocolWritesItsFourKeysInOrder) {
  auto cat = builtin_catalog();
  // Index 24 is the 25th entry, so an entry inserted before it moves the one wanted here.
  // Comparing the text also fixes the key order, and an empty extra_headers is still written as
  // {}.
  std::string text = json::to_string(cat[24].source);
  EXPECT_EQ(text,
            "{\"type\":\"proprietary\",\"provider\":\"elevenlabs\",\"endpoint\":\"https://api.elevenlabs.io\","
            "\"auth\":{\"type\":\"api_key_env\",\"env_var\":\"ELEVENLABS_API_KEY\"},"
            "\"protocol\":{\"chat_path\":\"/chat\",\"content_type\":\"application/json\",\"streaming\":false,"
            "\"extra_headers\":{}}}");
}

}  // namespace
}  // namespace qel::inference
