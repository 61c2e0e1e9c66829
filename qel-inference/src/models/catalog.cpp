// The built-in catalogue. Entries in catalogue order; every entry's tags start
// with "builtin" and none has latency_p99_ms.
#include "qel/inference/models/catalog.hpp"

#include <initializer_list>

namespace qel::inference {
namespace {

using C = ModelCapability;

// vllm() puts this into each source it builds, so a change here moves all four server-backed
// entries at once.
constexpr const char* kVllmMlxEndpoint = "http://127.0.0.1:8000";
// This one already holds the request path, while the other endpoints stop at the host or port;
// check how the URL is built before changing either form.
constexpr const char* kAnthropicEndpoint = "https://api.anthropic.com/v1/messages";
constexpr const char* kOpenAiEndpoint = "https://api.openai.com";
constexpr const char* kGeminiEndpoint = "https://generativelanguage.googleapis.com";
constexpr const char* kElevenLabsEndpoint = "https://api.elevenlabs.io";
constexpr const char* kVideoRepo = "Lightricks/ltx-2.3-mlx-q4";

// Filled by position from neighbouring members of one type, so two swapped strings still compile.
// Keep the member order and the entries below in step.
struct Ident {
  const char* id;
  const char* name;
  const char* provider;
  const char* family;
  const char* version;
  // make() tests only quantization for null, so an entry without a parameter count passes "" here,
  // as the hosted ones do.
  const char* param_count;
  const char* quantization;  // null: absent
  // 0 for the speech, image and video entries; estimate_prompt_tokens then treats any prompt as
  // fitting.
  uint64_t context_length;
};

// Fills in identity, capabilities, tags and source only. Cost, performance and supported_params
// keep their defaults until sized(), priced() or the entry itself sets them.
ModelSchema make(const Ident& i, std::initializer_list<C> caps, std::initializer_list<const char*> tags,
                 ModelSource source) {
  ModelSchema s;
  s.id = i.id;
  s.name = i.name;
  s.provider = i.provider;
  s.family = i.family;
  s.version = i.version;
  s.param_count = i.param_count;
  // A null pointer must not reach the assignment; skipping it leaves the field unset.
  if (i.quantization) s.quantization = i.quantization;
  s.context_length = i.context_length;
  s.capabilities = caps;
  // Pushed before the loop to hold the first place: {"fast"} gives builtin, fast, and an empty
  // list gives builtin alone.
  s.tags.push_back("builtin");
  for (const char* t : tags) s.tags.push_back(t);
  s.source = std::move(source);
  return s;
}

// Takes two repo ids: in the entries below the first ends in -GGUF, and the third argument is the
// same name without that ending.
ModelSource local(const char* repo, const char* file, const char* tok) {
  return ModelSource{ModelSource::Local{repo, file, tok}};
}
ModelSource mlx(const char* repo) { return ModelSource{ModelSource::Mlx{repo, std::nullopt}}; }
ModelSource vllm(const char* model) { return ModelSource{ModelSource::VllmMlx{kVllmMlxEndpoint, model}}; }
// key is the name of an environment variable, not the secret itself, so no credential is stored in
// the catalogue.
ModelSource remote(const char* endpoint, const char* key, std::optional<std::string> version, ApiProtocol p) {
  return ModelSource{ModelSource::RemoteApi{endpoint, key, {}, std::move(version), p}};
}
// The Proprietary kind makes these entries hosted for speech_model_rank, which gives them location
// 0 against 1 for the local speech models.
ModelSource elevenlabs() {
  return ModelSource{ModelSource::Proprietary{"elevenlabs", kElevenLabsEndpoint,
                                              ProprietaryAuth{ProprietaryAuth::ApiKeyEnv{"ELEVENLABS_API_KEY"}},
                                              ProprietaryProtocol{}}};
}

// Sizes: local entries carry size_mb and ram_mb.
void sized(ModelSchema& s, uint64_t size, uint64_t ram, std::optional<double> tps = std::nullopt,
           std::optional<uint64_t> p50 = std::nullopt) {
  // resolve_capability_model sorts on size_mb and reads a missing one as 0, so a local entry
  // without a size would move ahead of its peers.
  s.cost.size_mb = size;
  s.cost.ram_mb = ram;
  // Both fields are overwritten even when the arguments are left out, so set a speed or latency by
  // hand only after this call.
  s.performance.tokens_per_second = tps;
  s.performance.latency_p50_ms = p50;
}
// Two doubles side by side can be swapped unnoticed; in each call below the input price is the
// smaller one. Sizes stay unset.
void priced(ModelSchema& s, uint64_t p50, double in, double out) {
  s.performance.latency_p50_ms = p50;
  s.cost.input_per_mtok = in;
  s.cost.output_per_mtok = out;
}

}  // namespace

// Builds a new vector on each call, so a caller may change its own without touching anyone else's.
std::vector<ModelSchema> builtin_catalog() {
  std::vector<ModelSchema> v;
  // 7 + 9 + 4 + 4 + 2 + 11 + 2 entries. With room for them all, no push reallocates and the
  // references handed out by add stay valid; raise the number along with the list.
  v.reserve(39);
  // The explicit reference return matters: plain auto would return a copy, and the sizes and
  // prices set afterwards would miss the stored entry.
  const auto add = [&](ModelSchema s) -> ModelSchema& { return v.emplace_back(std::move(s)); };

  // 1-7: Qwen3 GGUF models run in-process.
  sized(add(make({"qwen/qwen3-embedding-0.6b:q8_0", "Qwen3-Embedding-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 8192},
                 {C::Embed}, {"embedding"},
                 local("Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf", "Qwen/Qwen3-Embedding-0.6B"))),
        639, 639);
  // Embedding and reranking entries pass no speed, so tokens_per_second stays absent.
  sized(add(make({"qwen/qwen3-reranker-0.6b:q8_0", "Qwen3-Reranker-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 32768},
                 {C::Rerank}, {"reranker"},
                 local("Qwen/Qwen3-Reranker-0.6B-GGUF", "Qwen3-Reranker-0.6B-Q8_0.gguf", "Qwen/Qwen3-Reranker-0.6B"))),
        640, 640);
  // Classify is listed only here and in the MLX twin. When both are available, the twin comes
  // first in resolve_capability_model, 500 against 650.
  sized(add(make({"qwen/qwen3-0.6b:q8_0", "Qwen3-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 32768},
                 {C::Generate, C::Classify, C::Reasoning}, {"fast"},
                 local("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", "Qwen/Qwen3-0.6B"))),
        650, 650, 100);
  sized(add(make({"qwen/qwen3-1.7b:q8_0", "Qwen3-1.7B", "qwen", "qwen3", "1.0", "1.7B", "Q8_0", 32768},
                 {C::Generate, C::Code, C::Reasoning}, {},
                 local("Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Qwen/Qwen3-1.7B"))),
        1800, 1800, 70);
  // The tool capabilities start at this size. Naming one of the smaller text models for ToolUse
  // ends in the error from resolve_named.
  sized(add(make({"qwen/qwen3-4b:q4_k_m", "Qwen3-4B", "qwen", "qwen3", "1.0", "4B", "Q4_K_M", 32768},
                 {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::MultiToolCall}, {"code"},
                 local("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B"))),
        2500, 2500, 45);
  // Among local entries, Summarize starts with the 8B models. With all four available the size
  // order is 4800, 4900, 16500, 17000, so MLX leads each pair.
  sized(add(make({"qwen/qwen3-8b:q4_k_m", "Qwen3-8B", "qwen", "qwen3", "1.0", "8B", "Q4_K_M", 131072},
                 {C::Generate, C::Code, C::Reasoning, C::Summarize, C::ToolUse, C::MultiToolCall}, {"reasoning"},
                 local("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B"))),
        4900, 4900, 25);
  // The parameter count is text with two figures here, so it cannot be parsed as a single number.
  sized(add(make({"qwen/qwen3-30b-a3b:q4_k_m", "Qwen3-30B-A3B", "qwen", "qwen3", "1.0", "30B (3B active)", "Q4_K_M", 131072},
                 {C::Generate, C::Code, C::Reasoning, C::Summarize, C::ToolUse, C::MultiToolCall}, {"moe", "reasoning"},
                 local("Qwen/Qwen3-30B-A3B-GGUF", "Qwen3-30B-A3B-Q4_K_M.gguf", "Qwen/Qwen3-30B-A3B"))),
        17000, 17000, 35);

  // 8-16: MLX text and vision models.
  sized(add(make({"mlx/qwen3-embedding-0.6b:mxfp8", "Qwen3-Embedding-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "mxfp8", 8192},
                 {C::Embed}, {"mlx", "embedding"}, mlx("mlx-community/Qwen3-Embedding-0.6B-mxfp8"))),
        620, 620);
  // Larger than its in-process twin, 1200 against 640, so for Rerank the GGUF model comes first,
  // while for Embed the MLX one does, 620 against 639.
  sized(add(make({"mlx/qwen3-reranker-0.6b:bf16", "Qwen3-Reranker-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "bf16", 32768},
                 {C::Rerank}, {"mlx", "reranker"}, mlx("mlx-community/Qwen3-Reranker-0.6B-bf16"))),
        1200, 1200);
  // The -MLX ending keeps the name distinct from the in-process twin's, which matters because
  // callers pick a model by name.
  sized(add(make({"mlx/qwen3-0.6b:6bit", "Qwen3-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "6bit", 32768},
                 {C::Generate, C::Classify, C::Reasoning}, {"mlx", "fast"}, mlx("mlx-community/Qwen3-0.6B-6bit"))),
        500, 500, 140);
  sized(add(make({"mlx/qwen3-1.7b:3bit", "Qwen3-1.7B-MLX", "qwen", "qwen3", "1.0", "1.7B", "3bit", 32768},
                 {C::Generate, C::Code, C::Reasoning}, {"mlx"}, mlx("mlx-community/Qwen3-1.7B-3bit"))),
        800, 800, 110);
  // The smallest local entry with MultiToolCall, 2400 against 2500 in-process, so it leads that
  // search while it is available.
  sized(add(make({"mlx/qwen3-4b:4bit", "Qwen3-4B-MLX", "qwen", "qwen3", "1.0", "4B", "4bit", 32768},
                 {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::MultiToolCall}, {"mlx", "code"},
                 mlx("mlx-community/Qwen3-4B-4bit"))),
        2400, 2400, 90);
  sized(add(make({"mlx/qwen3-8b:4bit", "Qwen3-8B-MLX", "qwen", "qwen3", "1.0", "8B", "4bit", 131072},
                 {C::Generate, C::Code, C::Reasoning, C::Summarize, C::ToolUse, C::MultiToolCall}, {"mlx", "reasoning"},
                 mlx("mlx-community/Qwen3-8B-4bit"))),
        4800, 4800, 55);
  sized(add(make({"mlx/qwen3-30b-a3b:4bit", "Qwen3-30B-A3B-MLX", "qwen", "qwen3", "1.0", "30B (3B active)", "4bit", 131072},
                 {C::Generate, C::Code, C::Reasoning, C::Summarize, C::ToolUse, C::MultiToolCall},
                 {"mlx", "moe", "reasoning"}, mlx("mlx-community/Qwen3-30B-A3B-4bit"))),
        16500, 16500, 80);
  // Shares the size 2500 with its server-backed twin. At equal availability the stable sort leaves
  // the two in the registry's order.
  sized(add(make({"mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-MLX", "qwen", "qwen2.5-vl", "1.0", "3B", "4bit", 32768},
                 {C::Generate, C::Vision, C::VideoUnderstanding, C::Grounding, C::ToolUse}, {"mlx", "local", "vision"},
                 mlx("mlx-community/Qwen2.5-VL-3B-Instruct-4bit"))),
        2500, 2500, 60);
  sized(add(make({"mlx/qwen2.5-vl-7b:4bit", "Qwen2.5-VL-7B-MLX", "qwen", "qwen2.5-vl", "1.0", "7B", "4bit", 32768},
                 {C::Generate, C::Vision, C::VideoUnderstanding, C::Grounding, C::ToolUse}, {"mlx", "local", "vision"},
                 mlx("mlx-community/Qwen2.5-VL-7B-Instruct-4bit"))),
        5000, 5000, 40);

  // 17-20: served by a local vLLM-MLX server.
  sized(add(make({"vllm-mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-vLLM", "qwen", "qwen2.5-vl", "1.0", "3B", "4bit", 32768},
                 {C::Generate, C::Vision, C::VideoUnderstanding, C::Grounding, C::ToolUse},
                 {"vllm-mlx", "local", "vision"}, vllm("mlx-community/Qwen2.5-VL-3B-Instruct-4bit"))),
        2500, 2500, 120);
  // At 2000 this is the smallest local entry for both Vision and ToolUse, so it leads those
  // searches when available.
  sized(add(make({"vllm-mlx/gemma-4-e2b-it", "gemma-4-E2B-it", "google", "gemma-4", "1.0", "2B", nullptr, 131072},
                 {C::Generate, C::ToolUse, C::Vision, C::VideoUnderstanding, C::AudioUnderstanding, C::Reasoning},
                 {"vllm-mlx", "local", "multimodal"}, vllm("google/gemma-4-E2B-it"))),
        2000, 2000);
  sized(add(make({"vllm-mlx/gemma-4-e4b-it", "gemma-4-E4B-it", "google", "gemma-4", "1.0", "4B", nullptr, 131072},
                 {C::Generate, C::ToolUse, C::Vision, C::VideoUnderstanding, C::AudioUnderstanding, C::Reasoning},
                 {"vllm-mlx", "local", "multimodal"}, vllm("google/gemma-4-E4B-it"))),
        4000, 4000);
  // Lacks the AudioUnderstanding of the two smaller models in this group, so naming it for audio
  // is refused.
  sized(add(make({"vllm-mlx/gemma-4-26b-a4b-it", "gemma-4-26B-A4B-it", "google", "gemma-4", "1.0", "26B (4B active)", nullptr, 131072},
                 {C::Generate, C::ToolUse, C::Vision, C::VideoUnderstanding, C::Reasoning},
                 {"vllm-mlx", "local", "moe", "multimodal"}, vllm("google/gemma-4-26B-A4B-it"))),
        16000, 16000);

  // 21-24: local MLX speech models.
  sized(add(make({"mlx/parakeet-tdt-0.6b-v3:default", "Parakeet-TDT-0.6B-v3-MLX", "mlx-community", "parakeet", "v3", "0.6B", nullptr, 0},
                 {C::SpeechToText}, {"mlx", "speech", "stt", "realtime"}, mlx("mlx-community/parakeet-tdt-0.6b-v3"))),
        2510, 3000, std::nullopt, 350);
  // Tier 2 in speech_tier, behind the bf16 build in tier 1, although it is smaller and quicker:
  // 348 against 512, and 180 ms against 220.
  sized(add(make({"mlx/kokoro-82m:6bit", "Kokoro-82M-6bit", "mlx-community", "kokoro", "6bit", "82M", "6bit", 0},
                 {C::TextToSpeech}, {"mlx", "speech", "tts", "realtime", "fast"}, mlx("mlx-community/Kokoro-82M-6bit"))),
        348, 768, std::nullopt, 180);
  sized(add(make({"mlx/kokoro-82m:bf16", "Kokoro-82M-bf16", "mlx-community", "kokoro", "bf16", "82M", "bf16", 0},
                 {C::TextToSpeech}, {"mlx", "speech", "tts", "realtime", "stable"}, mlx("mlx-community/Kokoro-82M-bf16"))),
        512, 1024, std::nullopt, 220);
  // Tier 0 for TextToSpeech despite the 900 ms, since the tier stands before latency in the rank.
  // The name must match the string in speech_tier.
  sized(add(make({"mlx/qwen3-tts-1.7b:5bit", "Qwen3-TTS-12Hz-1.7B-Base-5bit", "qwen", "qwen3-tts", "5bit", "1.7B", "5bit", 0},
                 {C::TextToSpeech}, {"mlx", "speech", "tts", "quality"}, mlx("mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit"))),
        2200, 3000, std::nullopt, 900);

  // 25-26: hosted ElevenLabs speech.
  add(make({"elevenlabs/scribe-v1:latest", "scribe_v1", "elevenlabs", "scribe", "latest", "", nullptr, 0},
           {C::SpeechToText}, {"speech", "stt", "remote"}, elevenlabs()))
      .performance.latency_p50_ms = 700;
  // Has neither size nor price, so the latency is set directly through the reference that add
  // returns.
  add(make({"elevenlabs/eleven-flash-v2.5:latest", "eleven_flash_v2_5", "elevenlabs", "eleven-flash", "latest", "", nullptr, 0},
           {C::TextToSpeech}, {"speech", "tts", "remote", "fast"}, elevenlabs()))
      .performance.latency_p50_ms = 250;

  // 27-37: hosted chat models.
  const auto anthropic = [] { return remote(kAnthropicEndpoint, "ANTHROPIC_API_KEY", "2023-06-01", ApiProtocol::Anthropic); };
  // A lambda rather than one shared value, because make() moves the source into its entry and each
  // entry needs its own.
  const auto openai = [] { return remote(kOpenAiEndpoint, "OPENAI_API_KEY", std::nullopt, ApiProtocol::OpenAiResponses); };
  const auto google = [] { return remote(kGeminiEndpoint, "GOOGLE_API_KEY", std::nullopt, ApiProtocol::Google); };
  // The array behind each list lives as long as the named variable, here to the end of the
  // function, so the lists must not be kept beyond it.
  const std::initializer_list<C> full = {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::MultiToolCall, C::Summarize, C::Vision};
  // The same as full without Reasoning, so the entries that use it are refused when named for that
  // capability.
  const std::initializer_list<C> light = {C::Generate, C::Code, C::ToolUse, C::MultiToolCall, C::Summarize, C::Vision};
  // The numbers after the source are the latency, then the input and output prices: 3000 ms, 5 and
  // 25.
  priced(add(make({"anthropic/claude-opus-4-6:latest", "claude-opus-4-6", "anthropic", "claude-4", "latest", "", nullptr, 1000000},
                  full, {"frontier"}, anthropic())), 3000, 5, 25);
  // A prompt of 760000 bytes is estimated at 190000 tokens, so it fits this window with max_tokens
  // up to 10000.
  priced(add(make({"anthropic/claude-sonnet-4-6:latest", "claude-sonnet-4-6", "anthropic", "claude-4", "latest", "", nullptr, 200000},
                  full, {"balanced"}, anthropic())), 1500, 3, 15);
  priced(add(make({"anthropic/claude-haiku-4-5:latest", "claude-haiku-4-5", "anthropic", "claude-4", "latest", "", nullptr, 200000},
                  light, {"fast", "cheap"}, anthropic())), 600, 1, 5);
  priced(add(make({"openai/gpt-5.4:latest", "gpt-5.4", "openai", "gpt-5", "latest", "", nullptr, 1000000},
                  full, {"frontier"}, openai())), 2000, 2.5, 10);
  priced(add(make({"openai/gpt-5.4-mini:latest", "gpt-5.4-mini", "openai", "gpt-5", "latest", "", nullptr, 1000000},
                  full, {"fast", "cheap"}, openai())), 800, 0.4, 1.6);
  // Held by reference because supported_params is set after pricing. The capabilities are spelled
  // out since Summarize is not among them.
  auto& o3 = add(make({"openai/o3:latest", "o3", "openai", "o-series", "latest", "", nullptr, 200000},
                      {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::MultiToolCall, C::Vision}, {"reasoning"}, openai()));
  priced(o3, 5000, 2, 8);
  // Replaces the whole list, so a parameter not named here is not listed as supported.
  o3.supported_params = {SupportedParam::MaxTokens, SupportedParam::StopSequences};
  auto& o4 = add(make({"openai/o4-mini:latest", "o4-mini", "openai", "o-series", "latest", "", nullptr, 200000},
                      {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Vision}, {"reasoning", "cheap"}, openai()));
  priced(o4, 2500, 1.1, 4.4);
  o4.supported_params = {SupportedParam::MaxTokens, SupportedParam::StopSequences};
  // Has no Vision, unlike the other hosted chat entries, so naming it for that capability is
  // refused.
  priced(add(make({"openai/gpt-5.3-codex:latest", "gpt-5.3-codex", "openai", "gpt-5", "latest", "", nullptr, 192000},
                  {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::MultiToolCall}, {"code"}, openai())), 2000, 3, 15);
  priced(add(make({"openai/gpt-4.1-mini:latest", "gpt-4.1-mini", "openai", "gpt-4", "latest", "", nullptr, 1000000},
                  {C::Generate, C::Code, C::ToolUse, C::MultiToolCall, C::Vision}, {"fast", "cheap"}, openai())), 600, 0.4, 1.6);
  // The same seven capabilities as full in another order; a change to full does not reach this
  // entry.
  priced(add(make({"google/gemini-2.5-pro:latest", "gemini-2.5-pro", "google", "gemini-2", "latest", "", nullptr, 1000000},
                  {C::Generate, C::Code, C::Reasoning, C::Summarize, C::ToolUse, C::MultiToolCall, C::Vision}, {"balanced"},
                  google())), 2500, 1.25, 10);
  priced(add(make({"google/gemini-2.5-flash:latest", "gemini-2.5-flash", "google", "gemini-2", "latest", "", nullptr, 1000000},
                  light, {"fast", "cheap"}, google())), 500, 0.3, 2.5);

  // 38-39: MLX image and video generators.
  sized(add(make({"mlx/flux-1-lite-8b:q4", "Flux-1.lite-8B-MLX-Q4", "mlx-community", "flux", "q4", "8B", "Q4", 0},
                 {C::ImageGeneration}, {"mlx", "image"}, mlx("mlx-community/Flux-1.lite-8B-MLX-Q4"))),
        7680, 12288, std::nullopt, 12000);
  // The only VideoGeneration entry. Availability affects the sort but filters nothing, so a search
  // can return it even while it is unavailable.
  sized(add(make({"mlx/ltx-2.3:q4", "ltx-2.3-mlx-q4", "Lightricks", "ltx-2.3", "4bit", "22B", "4bit", 0},
                 {C::VideoGeneration}, {"mlx", "video"}, mlx(kVideoRepo))),
        40800, 40800, std::nullopt, 45000);
  // Entries leave in the order they were added; sorting is left to the resolvers.
  return v;
}

}  // namespace qel::inference
