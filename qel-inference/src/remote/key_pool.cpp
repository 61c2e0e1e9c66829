/*
 * Spreads remote calls over the API keys found in environment variables and keeps usage figures
 * for each key. acquire registers the model's variables in a pool, picks a key and counts it as in
 * flight; the caller then ends that selection with report_success, report_failure or release,
 * passing back the pool id and label. Those figures steer later picks towards less used keys that
 * aren't cooling down after a rate limit. Pools are shared between calls and guarded by mu_.
 * save_stats writes the figures out, merged with those already on disk.
 */
#include "qel/inference/remote/key_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace {
constexpr const char* kTarget = "qel_inference::key_pool";
}  // namespace

// The order matters: keys enter the pool in the order of these names, the main variable first, and
// ties in selection go to the earlier key.
std::vector<std::string> key_env_vars_of(const ModelSchema& model) {
  if (const auto* r = std::get_if<ModelSource::RemoteApi>(&model.source.value)) {
    std::vector<std::string> names{r->api_key_env};
    names.insert(names.end(), r->api_key_envs.begin(), r->api_key_envs.end());
    return names;
  }
  if (const auto* p = std::get_if<ModelSource::Proprietary>(&model.source.value)) {
    if (const auto* a = std::get_if<ProprietaryAuth::ApiKeyEnv>(&p->auth.value)) return {a->env_var};
    if (const auto* b = std::get_if<ProprietaryAuth::BearerTokenEnv>(&p->auth.value)) return {b->env_var};
  }
  return {};
}

// Models share a pool only if endpoint, provider, protocol and the list of variables all agree.
// The endpoint must come first, ended by '\x1e', because register_endpoint cuts it back out there.
std::string key_pool_id(const ModelSchema& model, const std::string& endpoint) {
  const auto* r = std::get_if<ModelSource::RemoteApi>(&model.source.value);
  if (!r) return endpoint;
  // Separators that no endpoint, provider or variable name holds.
  std::string id = endpoint;
  id += '\x1e';
  id += model.provider;
  id += '\x1f';
  id += json::enum_name(r->protocol);
  for (const auto& name : key_env_vars_of(model)) {
    id += '\x1f';
    id += name;
  }
  return id;
}

// A value without a comma is one key labelled with the variable's name. With commas, each piece is
// labelled by its position: "a, ,b" in K gives K[0] and K[2], since empty pieces are dropped but
// still counted.
std::vector<PooledKey> read_key_variable(const std::string& name) {
  const char* raw = name.empty() ? nullptr : std::getenv(name.c_str());
  if (!raw) return {};
  std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return {};
  if (value.find(',') == std::string_view::npos) return {PooledKey{name, std::string(value)}};
  std::vector<PooledKey> keys;
  size_t i = 0;
  for (std::string_view piece : text::split_chars(value, [](char32_t c) { return c == U','; })) {
    std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty()) keys.push_back(PooledKey{name + "[" + std::to_string(i) + "]", std::string(trimmed)});
    ++i;
  }
  return keys;
}

// Gives no value for a clock before 1970; select then treats rate-limited keys as still cooling.
std::optional<uint64_t> KeyPool::system_clock_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (secs.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(secs.count());
}

EndpointPool KeyPool::load_keys(const std::vector<std::string>& names) {
  EndpointPool pool;
  for (const auto& name : names) {
    for (auto& key : read_key_variable(name)) {
      pool.stats[key.label] = KeyStats{.env_var = key.label};
      pool.keys.push_back(std::move(key));
    }
  }
  return pool;
}

// May be called before every request: the first call creates the pool, later ones only add keys
// whose labels are new. Keys already there keep their value and their figures.
void KeyPool::register_endpoint(const std::string& pool_id, const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  auto it = pools_.find(pool_id);
  if (it == pools_.end()) {
    it = pools_.emplace(pool_id, load_keys(names)).first;
    // An id without the separator is taken whole as the endpoint, since substr accepts npos as the
    // length.
    it->second.endpoint = pool_id.substr(0, pool_id.find('\x1e'));
  }
  const std::string& endpoint = it->second.endpoint;
  EndpointPool& pool = it->second;
  std::set<std::string> labels;
  for (const auto& k : pool.keys) labels.insert(k.label);
  std::vector<PooledKey> added;
  for (const auto& name : names) {
    if (labels.count(name)) continue;  // a single-key variable is read once
    for (auto& key : read_key_variable(name)) {
      if (!labels.count(key.label)) added.push_back(std::move(key));
    }
  }
  for (auto& key : added) {
    // try_emplace leaves existing counters for the label untouched.
    pool.stats.try_emplace(key.label, KeyStats{.env_var = key.label});
    pool.keys.push_back(std::move(key));
  }
  QEL_DEBUG(kTarget, "registered endpoint keys", {"endpoint", http::redact_url(endpoint)}, {"key_count", pool.keys.size()});
}

void KeyPool::ensure_model_keys(const ModelSchema& model) {
  const auto* r = std::get_if<ModelSource::RemoteApi>(&model.source.value);
  if (!r) return;
  auto names = key_env_vars_of(model);
  if (!names.empty()) register_endpoint(key_pool_id(model, r->endpoint), names);
}

// Counts the request at selection, before it is sent, so that concurrent callers see the key as
// busy. The pool id is left empty for select_key to fill in.
SelectedKey KeyPool::mark_selected(EndpointPool& pool, std::size_t index) {
  const PooledKey& key = pool.keys[index];
  if (auto it = pool.stats.find(key.label); it != pool.stats.end()) {
    ++it->second.total_requests;
    ++it->second.in_flight;
  }
  return SelectedKey{key.value, key.label, index, {}};
}

// Changes the pool's counters, so the caller must hold mu_. Returns nothing only for a pool
// without keys.
std::optional<SelectedKey> KeyPool::select(EndpointPool& pool) const {
  if (pool.keys.empty()) return std::nullopt;
  std::optional<uint64_t> now = clock_();
  struct Candidate {
    std::size_t index;
    double score;
    bool fresh;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < pool.keys.size(); ++i) {
    auto it = pool.stats.find(pool.keys[i].label);
    const KeyStats* s = it == pool.stats.end() ? nullptr : &it->second;
    // A last_rate_limit_at of 0 means the key has no rate limit on record.
    if (s && s->last_rate_limit_at != 0) {
      bool cooling = !now || (*now > s->last_rate_limit_at ? *now - s->last_rate_limit_at : 0) < kCooldownSeconds;
      if (cooling) continue;
    }
    if (!s || s->total_requests == 0) {
      candidates.push_back({i, 0.0, true});
      continue;
    }
    uint64_t completed = s->successes + s->failures + s->rate_limits;
    double tokens = static_cast<double>(s->total_input_tokens + s->total_output_tokens);
    double in_flight = static_cast<double>(s->in_flight);
    // Tokens used so far plus a guess for calls still running, each taken as the key's average.
    // With 6000 tokens over 3 completed calls and 2 in flight, the score is 6000 + 2 * 2000 =
    // 10000. Before any call has completed there is no average, so each running call counts as
    // 1000.
    double score = completed == 0 ? in_flight * 1000.0 : tokens + in_flight * (tokens / static_cast<double>(completed));
    candidates.push_back({i, score, false});
  }
  std::size_t chosen = 0;
  if (!candidates.empty()) {
    bool all_fresh = std::all_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.fresh; });
    if (all_fresh) {
      // The number of candidates changes as keys cool down, so the stored position is wrapped to
      // the present list: next = 3 with 2 candidates picks the second.
      std::size_t i = pool.next % candidates.size();
      pool.next = i + 1;
      chosen = candidates[i].index;
    } else {
      // The lowest score wins. Unused keys score 0.0 and so come before keys with tokens on them;
      // the stable sort settles ties by pool order.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
      chosen = candidates.front().index;
    }
  } else {
    // Every key is cooling down. The one limited longest ago is used anyway, as its cooldown ends
    // first, so the call is still tried.
    std::optional<uint64_t> oldest;
    for (std::size_t i = 0; i < pool.keys.size(); ++i) {
      auto it = pool.stats.find(pool.keys[i].label);
      if (it == pool.stats.end()) continue;
      if (!oldest || it->second.last_rate_limit_at < *oldest) {
        oldest = it->second.last_rate_limit_at;
        chosen = i;
      }
    }
    QEL_WARN(kTarget, "all keys rate-limited, using oldest-cooldown key", {"env_var", pool.keys[chosen].label});
  }
  return mark_selected(pool, chosen);
}

std::optional<SelectedKey> KeyPool::select_key(const std::string& pool_id) {
  std::lock_guard lock(mu_);
  auto it = pools_.find(pool_id);
  if (it == pools_.end()) return std::nullopt;
  auto key = select(it->second);
  // Reports need this id to find the pool again.
  if (key) key->pool = pool_id;
  return key;
}

std::expected<SelectedKey, InferenceError> KeyPool::acquire(const ModelSchema& model, const std::string& endpoint) {
  switch (model.source.kind()) {
    case ModelSource::Kind::Ollama:
    // These sources get an empty SelectedKey, which belongs to no pool and needs no report.
    case ModelSource::Kind::VllmMlx: return SelectedKey{};
    case ModelSource::Kind::RemoteApi: break;
    default: return std::unexpected(InferenceError::inference_failed("model " + model.id + " is not remote"));
  }
  // The model's own pool: its keys are never mixed with those another model
  // configured for the same endpoint.
  const std::string pool_id = key_pool_id(model, endpoint);
  auto names = key_env_vars_of(model);
  // Registering on each call lets a variable set after start-up be picked up.
  if (!names.empty()) register_endpoint(pool_id, names);
  if (auto key = select_key(pool_id)) return *key;
  const auto& src = std::get<ModelSource::RemoteApi>(model.source.value);
  if (!src.api_key_env.empty() && std::getenv(src.api_key_env.c_str())) {
    register_endpoint(pool_id, {src.api_key_env});
    if (auto key = select_key(pool_id)) return *key;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + names[i] + "\"";
  }
  list += "]";
  // The message names the variables that were looked at, never their values, and redacts the
  // endpoint.
  return std::unexpected(InferenceError::inference_failed("no API keys available for endpoint " + http::redact_url(endpoint) +
                                                          " (checked env vars: " + list + ")"));
}

namespace {
// Stops at zero. Each selection should still be ended only once, since a second report would take
// away the count of another running call.
void end_in_flight(KeyStats& s) {
  if (s.in_flight > 0) --s.in_flight;
}
}  // namespace

// An unknown pool or label is ignored, which also covers the empty selection given for sources
// without keys.
void KeyPool::report_success(const std::string& pool_id, const std::string& label, uint64_t latency_ms,
                             uint64_t input_tokens, uint64_t output_tokens) {
  std::lock_guard lock(mu_);
  auto p = pools_.find(pool_id);
  if (p == pools_.end()) return;
  auto it = p->second.stats.find(label);
  if (it == p->second.stats.end()) return;
  KeyStats& s = it->second;
  ++s.successes;
  end_in_flight(s);
  s.total_latency_ms += latency_ms;
  s.total_input_tokens += input_tokens;
  s.total_output_tokens += output_tokens;
  s.last_success_at = clock_().value_or(0);
}

void KeyPool::report_failure(const std::string& pool_id, const std::string& label, bool rate_limited) {
  std::lock_guard lock(mu_);
  auto p = pools_.find(pool_id);
  if (p == pools_.end()) return;
  auto it = p->second.stats.find(label);
  if (it == p->second.stats.end()) return;
  KeyStats& s = it->second;
  end_in_flight(s);
  // Only a rate limit starts a cooldown; other failures are counted but leave the key available.
  if (rate_limited) {
    ++s.rate_limits;
    s.last_rate_limit_at = clock_().value_or(0);
  } else {
    ++s.failures;
  }
}

// For a selection that ends without a result. The request stays in total_requests, so the key no
// longer counts as unused.
void KeyPool::release(const std::string& pool_id, const std::string& label) {
  std::lock_guard lock(mu_);
  auto p = pools_.find(pool_id);
  if (p == pools_.end()) return;
  auto it = p->second.stats.find(label);
  if (it != p->second.stats.end()) end_in_flight(it->second);
}

// Pools whose endpoints look the same once redacted share one list, so a label can appear in it
// more than once.
std::map<std::string, std::vector<KeyStats>> KeyPool::snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<KeyStats>> out;
  for (const auto& [id, pool] : pools_) {
    // An endpoint may carry a password, a token as its user name or a key in
    // its query: the statistics name it as the log does, with none of them.
    auto& records = out[http::redact_url(pool.endpoint)];
    for (const auto& [label, stats] : pool.stats) records.push_back(stats);
  }
  return out;
}

std::string KeyPool::stats_json() const { return json::to_string_pretty(snapshot()); }

std::expected<void, std::string> KeyPool::save_stats(const std::filesystem::path& models_dir) const {
  // Rewritten after every tracked call, under the lock the caller holds.
  const std::filesystem::path path = models_dir / "key_pool_stats.json";
  auto records = snapshot();
  // The endpoints this process has not called keep what the file holds of
  // them (other processes', earlier runs'), named anew without their secrets:
  // a file written before endpoints were shown so keeps its figures and
  // loses its secrets at the first save. One that cannot be read is replaced.
  std::error_code ec;
  // symlink_status doesn't follow links, so a link at this path is not read for old figures.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    if (auto text = read_whole_file(path)) {
      if (auto saved = json::from_str<std::map<std::string, std::vector<KeyStats>>>(*text)) {
        std::map<std::string, std::vector<KeyStats>> kept;
        for (auto& [endpoint, list] : *saved) {
          std::string shown = http::redact_url(endpoint);
          if (records.count(shown)) continue;  // this process's figures of it are the newer
          // Saved endpoints that differ only in their redacted parts are joined here instead of
          // one overwriting the other.
          auto& into = kept[std::move(shown)];
          into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        }
        // Nothing clashes in this merge, because endpoints already in records were skipped above.
        // If the file holds A and B and this process has figures for A, the result is its own A
        // and the saved B.
        records.merge(kept);
      }
    }
  }
  return write_stats_file(path, json::to_string_pretty(records));
}

}  // namespace qel::inference
