// Model schemas, sources and proprietary descriptions: reading rules and
// errors as a table of cases, and the exact bytes of a models.json file.
#include <gtest/gtest.h>

#include <cmath>

#include "qel/inference/models/model_schema.hpp"

namespace qel::inference {
namespace {

const std::string kSource = R"({"type":"local","hf_repo":"r","hf_filename":"f.gguf","tokenizer_repo":"t"})";

std::string minimal(const std::string& extra = "", const std::string& source = kSource) {
  return R"({"id":"p/m:q","name":"M","provider":"p","family":"f","capabilities":["generate"],"context_length":8192,"source":)" +
         source + extra + "}";
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: reads; otherwise a part of the error text
};

TEST(ModelSchemaRead, Cases) {
  const std::vector<ReadCase> cases = {
      {"minimal", minimal(), ""},
      {"missing context_length",
       R"({"id":"a","name":"b","provider":"c","family":"d","capabilities":[],"source":)" + kSource + "}",
       "missing field `context_length`"},
      {"missing capabilities and source first names capabilities",
       R"({"id":"a","name":"b","provider":"c","family":"d","context_length":1})", "missing field `capabilities`"},
      {"empty capabilities", minimal().replace(minimal().find("[\"generate\"]"), 12, "[]"), ""},
      {"unknown capability", minimal().replace(minimal().find("generate"), 8, "telepathy"),
       "unknown variant `telepathy`, expected one of `generate`, `embed`"},
      {"available key ignored", minimal(R"(,"available":true,"zzz":[1,{"a":2}])"), ""},
      {"version null", minimal(R"(,"version":null)"), "invalid type: null, expected a string"},
      {"quantization null", minimal(R"(,"quantization":null)"), ""},
      {"performance null", minimal(R"(,"performance":null)"), "invalid type: null"},
      {"context_length float", minimal().replace(minimal().find("8192"), 4, "8192.0"), "invalid type: floating point"},
      {"context_length negative", minimal().replace(minimal().find("8192"), 4, "-1"), "invalid value: integer `-1`"},
      {"context_length max", minimal().replace(minimal().find("8192"), 4, "18446744073709551615"), ""},
      {"tps integer", minimal(R"(,"performance":{"tokens_per_second":40})"), ""},
      {"p50 fraction", minimal(R"(,"performance":{"latency_p50_ms":12.5})"), "invalid type: floating point"},
      {"duplicate id", R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {"seed param", minimal(R"(,"supported_params":["seed"])"), ""},
      {"schema as string", "\"x\"", "expected struct ModelSchema"},
      // Sources.
      {"ollama default host", minimal("", R"({"type":"ollama","model_tag":"llama3"})"), ""},
      {"ollama null host", minimal("", R"({"type":"ollama","model_tag":"l","host":null})"), "invalid type: null"},
      {"type after fields", minimal("", R"({"hf_repo":"r","hf_filename":"f","tokenizer_repo":"t","type":"local"})"), ""},
      {"remote without protocol", minimal("", R"({"type":"remote_api","endpoint":"e","api_key_env":"K"})"),
       "missing field `protocol`"},
      {"remote with nothing", minimal("", R"({"type":"remote_api"})"), "missing field `endpoint`"},
      {"remote endpoint alone", minimal("", R"({"type":"remote_api","endpoint":"e"})"), "missing field `api_key_env`"},
      {"api_key_envs null",
       minimal("", R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":null,"protocol":"google"})"),
       "invalid type: null"},
      {"capitalised tag", minimal("", R"({"type":"Local"})"),
       "unknown variant `Local`, expected one of `local`, `remote_api`, `ollama`, `mlx`, `vllm_mlx`, `proprietary`"},
      {"provider name as protocol",
       minimal("", R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":"openai"})"),
       "unknown variant `openai`, expected one of `open_ai_compat`, `open_ai_responses`, `anthropic`, `google`, "
       "`azure_open_ai`"},
      {"vllm without endpoint", minimal("", R"({"type":"vllm_mlx","model_name":"m"})"), "missing field `endpoint`"},
      {"mlx with hf_filename", minimal("", R"({"type":"mlx","hf_repo":"r","hf_filename":"x"})"), ""},
      {"type number", minimal("", R"({"type":3})"), "invalid type"},
      {"source as string", minimal("", "\"local\""), "expected internally tagged enum ModelSource"},
      {"ollama array", minimal("", R"(["ollama","tag"])"), ""},
      {"local array short", minimal("", R"(["local","r","f"])"),
       "expected struct variant ModelSource::Local with 3 elements"},
      // Proprietary descriptions.
      {"proprietary defaults",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"K"},"protocol":{}})"),
       ""},
      {"streaming as string",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"K"},"protocol":{"streaming":"true"}})"),
       "invalid type"},
      {"extra header number",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"K"},"protocol":{"extra_headers":{"a":1}}})"),
       "invalid type"},
      {"auth without env_var",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env"},"protocol":{}})"),
       "missing field `env_var`"},
      {"pkce without scopes",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"o_auth2_pkce","authority":"a","client_id":"c"},"protocol":{}})"),
       "missing field `scopes`"},
      {"oauth2 misspelt",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"oauth2_pkce"},"protocol":{}})"),
       "unknown variant `oauth2_pkce`, expected one of `o_auth2_pkce`, `api_key_env`, `bearer_token_env`"},
      {"auth as number",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":5,"protocol":{}})"),
       "expected internally tagged enum ProprietaryAuth"},
      {"protocol as string",
       minimal("", R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"K"},"protocol":"x"})"),
       "expected struct ProprietaryProtocol"},
      {"trailing text", minimal() + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<ModelSchema>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().to_string());
      if (r) {
        EXPECT_FALSE(r->available) << c.name;
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(ModelSchemaRead, DefaultsAreWrittenBackInDeclarationOrder) {
  auto r = json::from_str<ModelSchema>(minimal());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::to_string(*r),
            R"({"id":"p/m:q","name":"M","provider":"p","family":"f","version":"","capabilities":["generate"],)"
            R"("context_length":8192,"param_count":"","quantization":null,)"
            R"("performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},)"
            R"("cost":{"input_per_mtok":null,"output_per_mtok":null,"size_mb":null,"ram_mb":null},)"
            R"("source":{"type":"local","hf_repo":"r","hf_filename":"f.gguf","tokenizer_repo":"t"},)"
            R"("tags":[],"supported_params":[]})");
}

TEST(ModelSchemaRead, SourcesWriteEveryField) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"ollama","model_tag":"llama3"})",
            R"({"type":"ollama","model_tag":"llama3","host":"http://localhost:11434"})"},
           {R"({"type":"mlx","hf_repo":"r","hf_filename":"x"})", R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})"},
           {R"({"protocol":"azure_open_ai","type":"remote_api","endpoint":"","api_key_env":"K","api_version":null})",
            R"({"type":"remote_api","endpoint":"","api_key_env":"K","api_key_envs":[],"api_version":null,"protocol":"azure_open_ai"})"},
           {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"env_var":"K","scopes":[1],"type":"api_key_env"},"protocol":[]})",
            R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"K"},"protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}})"},
       }) {
    auto s = json::from_str<ModelSource>(c.in);
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().to_string();
    EXPECT_EQ(json::to_string(*s), c.out);
    auto back = json::from_str<ModelSource>(json::to_string(*s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *s);
  }
}

TEST(ModelSchemaRead, AListFailsAsAWholeOnOneBadElement) {
  std::string bad = minimal().replace(minimal().find("generate"), 8, "nope");
  auto r = json::from_str<std::vector<ModelSchema>>("[" + minimal() + "," + bad + "]");
  EXPECT_FALSE(r.has_value());
  auto empty = json::from_str<std::vector<ModelSchema>>(" [ ] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ModelSchemaWrite, NonFiniteFloatsWriteNullAndReadBackAbsent) {
  auto s = *json::from_str<ModelSchema>(minimal());
  s.cost.input_per_mtok = std::nan("");
  s.performance.tokens_per_second = INFINITY;
  auto back = json::from_str<ModelSchema>(json::to_string(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->cost.input_per_mtok.has_value());
  EXPECT_FALSE(back->performance.tokens_per_second.has_value());
}

TEST(ModelSchemaWrite, GoldenModelsJsonBytes) {
  auto a = *json::from_str<ModelSchema>(minimal(R"(,"tags":["x"],"supported_params":["seed","top_k"],"cost":{"output_per_mtok":15,"size_mb":10})"));
  auto b = *json::from_str<ModelSchema>(
      R"({"id":"o/x","name":"X \"q\"","provider":"openai","family":"g","capabilities":[],"context_length":0,)"
      R"("source":{"type":"remote_api","endpoint":"https://e","api_key_env":"K","protocol":"open_ai_compat"}})");
  const std::string golden = R"([
  {
    "id": "p/m:q",
    "name": "M",
    "provider": "p",
    "family": "f",
    "version": "",
    "capabilities": [
      "generate"
    ],
    "context_length": 8192,
    "param_count": "",
    "quantization": null,
    "performance": {
      "latency_p50_ms": null,
      "latency_p99_ms": null,
      "tokens_per_second": null
    },
    "cost": {
      "input_per_mtok": null,
      "output_per_mtok": 15.0,
      "size_mb": 10,
      "ram_mb": null
    },
    "source": {
      "type": "local",
      "hf_repo": "r",
      "hf_filename": "f.gguf",
      "tokenizer_repo": "t"
    },
    "tags": [
      "x"
    ],
    "supported_params": [
      "seed",
      "top_k"
    ]
  },
  {
    "id": "o/x",
    "name": "X \"q\"",
    "provider": "openai",
    "family": "g",
    "version": "",
    "capabilities": [],
    "context_length": 0,
    "param_count": "",
    "quantization": null,
    "performance": {
      "latency_p50_ms": null,
      "latency_p99_ms": null,
      "tokens_per_second": null
    },
    "cost": {
      "input_per_mtok": null,
      "output_per_mtok": null,
      "size_mb": null,
      "ram_mb": null
    },
    "source": {
      "type": "remote_api",
      "endpoint": "https://e",
      "api_key_env": "K",
      "api_key_envs": [],
      "api_version": null,
      "protocol": "open_ai_compat"
    },
    "tags": [],
    "supported_params": []
  }
])";
  EXPECT_EQ(write_models_json({a, b}), golden);
  EXPECT_EQ(write_models_json({}), "[]");
  EXPECT_EQ(static_cast<int>(SupportedParam::Seed), 7);
  EXPECT_EQ(display_name(ApiProtocol::AzureOpenAi), "AzureOpenAi");
}

}  // namespace
}  // namespace qel::inference
