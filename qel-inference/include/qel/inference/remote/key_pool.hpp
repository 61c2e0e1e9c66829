#pragma once
// KeyPool: the API keys of each hosted endpoint, read from the environment
// variables a model source names. A pool serves one endpoint for one provider
// and one list of key variables. Requests to one pool are spread over its
// keys (round robin while all are fresh, then by a load score); a key the
// provider rate-limited rests for 60 seconds. Key values live only in memory:
// they are never logged and never written to key_pool_stats.json, which
// names each endpoint as the log does (http::redact_url: no password, token
// or query).
//
// Every operation takes the pool's one mutex for a short, non-waiting stretch
// (no lock is ever held across a network exchange), so any thread or
// coroutine may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

struct KeyStats {
  std::string env_var;  // the key's label
  uint64_t total_requests = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;     // failed without a rate limit
  uint64_t rate_limits = 0;  // not also counted in failures
  uint64_t total_latency_ms = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  uint64_t in_flight = 0;  // handed out, not yet ended; memory only
  uint64_t last_rate_limit_at = 0;  // unix seconds, 0 = never
  uint64_t last_success_at = 0;

  static auto json_fields() {
    using K = KeyStats;
    return json::record<K>(
        "KeyStats", json::field("env_var", &K::env_var), json::field("total_requests", &K::total_requests),
        json::field("successes", &K::successes), json::field("failures", &K::failures),
        json::field("rate_limits", &K::rate_limits), json::field("total_latency_ms", &K::total_latency_ms),
        json::field("total_input_tokens", &K::total_input_tokens),
        json::field("total_output_tokens", &K::total_output_tokens),
        json::field("last_rate_limit_at", &K::last_rate_limit_at),
        json::field("last_success_at", &K::last_success_at));
  }
  friend bool operator==(const KeyStats&, const KeyStats&) = default;
};

struct PooledKey {
  std::string label;  // the variable name, or "NAME[i]" for piece i of a comma-separated value
  std::string value;
};

struct EndpointPool {
  std::string endpoint;                   // the endpoint text the pool serves
  std::vector<PooledKey> keys;            // registration order; position = index
  std::map<std::string, KeyStats> stats;  // one record per label
  uint64_t next = 0;                      // round-robin counter
};

struct SelectedKey {
  std::string value;
  std::string label;
  std::size_t index = 0;
  std::string pool;  // the id of the pool it came from, for the outcome reports
};

// The id of the pool that serves a model: one endpoint, one provider and
// protocol, one list of key variables. Two models share a pool only when all
// three are equal, so a model is never sent a key configured for another.
// A bare endpoint text is the id of the pool register_endpoint makes for it.
std::string key_pool_id(const ModelSchema& model, const std::string& endpoint);

// remote_api: api_key_env then api_key_envs; proprietary with an env-var auth:
// that variable; anything else: none.
std::vector<std::string> key_env_vars_of(const ModelSchema& model);

// The keys of one variable: unset → none; no comma → the whole value; with
// commas → each trimmed non-empty piece, labelled NAME[i].
std::vector<PooledKey> read_key_variable(const std::string& name);

class KeyPool {
 public:
  // Unix seconds, or nullopt when the clock reads before the epoch.
  using Clock = std::function<std::optional<uint64_t>()>;
  static std::optional<uint64_t> system_clock_seconds();
  static constexpr uint64_t kCooldownSeconds = 60;

  explicit KeyPool(Clock clock = system_clock_seconds) : clock_(std::move(clock)) {}

  // `pool` is a pool id (key_pool_id); the endpoint text serves as the id of
  // a pool registered without a model.
  void register_endpoint(const std::string& pool, const std::vector<std::string>& names);
  void ensure_model_keys(const ModelSchema& model);
  std::optional<SelectedKey> select_key(const std::string& pool);
  // ollama / vllm_mlx: an empty key, pool untouched; local, mlx, proprietary:
  // "model {} is not remote"; remote_api: a chosen key, or "no API keys available ...".
  std::expected<SelectedKey, InferenceError> acquire(const ModelSchema& model, const std::string& endpoint);

  // Outcomes, by pool id (SelectedKey::pool); each ends one in-flight request
  // of the label. Unknown pools and labels are ignored.
  void report_success(const std::string& pool, const std::string& label, uint64_t latency_ms,
                      uint64_t input_tokens, uint64_t output_tokens);
  void report_failure(const std::string& pool, const std::string& label, bool rate_limited);
  // Ends an in-flight request without counting an outcome (a stream its
  // consumer dropped before the end).
  void release(const std::string& pool, const std::string& label);

  // Copies of the records: endpoint as shown (http::redact_url) -> records
  // (of every pool of that endpoint).
  std::map<std::string, std::vector<KeyStats>> snapshot() const;
  // key_pool_stats.json text: two-space indentation, declared field order.
  std::string stats_json() const;
  // Writes key_pool_stats.json: this process's records, and the file's own of
  // the endpoints it has not called (their names shown anew as above).
  std::expected<void, std::string> save_stats(const std::filesystem::path& models_dir) const;

  // The pool operations themselves, for callers that hold the data.
  static EndpointPool load_keys(const std::vector<std::string>& names);
  std::optional<SelectedKey> select(EndpointPool& pool) const;
  static SelectedKey mark_selected(EndpointPool& pool, std::size_t index);

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, EndpointPool> pools_;  // pool id -> pool; guarded by mu_
};

}  // namespace qel::inference
