#pragma once
// OutcomeTracker: what the engine learned from its own calls, per model —
// counts, latency and token totals, a quality estimate, the same per task, and
// the set of models that hit a rate limit. Persisted in outcome_profiles.json
// in the models folder.
//
// No lock of its own: the engine keeps it behind an asynchronous read-write
// lock (routing and model_stats read; recording and loading write).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/inference/models/routing_types.hpp"

namespace qel::inference {

struct PendingCall {
  std::string model_id;
  TaskType task = TaskType::Generate;
  std::string reason;
  uint64_t started_at = 0;
  uint64_t latency_ms = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<std::string> error;
};

// True when a failure text reports a rate limit: an HTTP 429 status ("API
// returned 429", "HTTP 429", "status 429") or a provider's rate-limit code
// (RESOURCE_EXHAUSTED, rate_limit_error, rate_limit_exceeded). A "429"
// anywhere else (a port, a model name) does not count.
bool error_names_rate_limit(std::string_view error_text) noexcept;

class OutcomeTracker {
 public:
  using Clock = std::function<uint64_t()>;  // whole seconds since the epoch
  explicit OutcomeTracker(Clock clock = unix_now_secs) : clock_(std::move(clock)) {}

  // Missing file: 0. Unreadable file or a record that fails to read: the
  // error text, nothing imported. Otherwise the number of profiles imported.
  std::expected<size_t, std::string> load_profiles(const std::filesystem::path& path);
  void import_profiles(std::vector<ModelProfile> profiles);

  // Opens a pending call and returns its trace id ("t-<secs>-<n>").
  std::string next_trace_id(std::string model_id, TaskType task, std::string reason);
  // A call that succeeded: counted in total_calls and success_count (and
  // the task's calls and successes), its latency and tokens added.
  void record_call(std::string_view trace_id, uint64_t latency_ms, uint64_t input_tokens, uint64_t output_tokens);
  void record_failure(std::string_view trace_id, std::string_view error_text);
  // Closes a pending call without recording anything for it.
  void discard_pending(std::string_view trace_id);
  size_t pending_count() const noexcept { return pending_.size(); }

  // What a save starts from: every profile now, and each as this tracker
  // last loaded it from the file or saved it there.
  struct SaveSnapshot {
    std::map<std::string, ModelProfile, std::less<>> now, synced;
  };
  SaveSnapshot save_snapshot() const { return {profiles_, synced_}; }
  // After `written` went to the file for `snapshot`: the tracker takes the
  // file's profiles, with what it learned since the snapshot folded in.
  void saved(const std::vector<ModelProfile>& written, const SaveSnapshot& snapshot);

  std::vector<ModelProfile> profiles() const;
  const ModelProfile* profile(std::string_view model_id) const;
  bool has_profiles() const noexcept { return !profiles_.empty(); }
  bool is_rate_limited(std::string_view model_id) const;

  // Marks a model as rate-limited (what a failure holding "429" does).
  void mark_rate_limited(std::string model_id) { rate_limited_.insert(std::move(model_id)); }

  uint64_t now() const { return clock_(); }

 private:
  Clock clock_;
  std::map<std::string, ModelProfile, std::less<>> profiles_;
  std::map<std::string, ModelProfile, std::less<>> synced_;  // as last loaded or saved
  std::unordered_map<std::string, PendingCall> pending_;
  std::set<std::string, std::less<>> rate_limited_;
  uint64_t trace_counter_ = 0;
};

// The profiles of an outcome_profiles.json text, or the reader's error. A
// file from before successes were counted (success_count 0 beside its calls)
// reads with every recorded call as a success, as each one was.
std::expected<std::vector<ModelProfile>, std::string> read_profiles_json(std::string_view text);

// The text of outcome_profiles.json: an array of profiles pretty-printed with
// two-space indentation, no final newline; "[]" when empty.
std::string profiles_json_text(const std::vector<ModelProfile>& profiles);

// The profiles to write when the file holds `on_disk`: those of the file,
// each with what the snapshot's tracker learned since its last load or save
// added (counts and totals added, latency averages weighted by calls, the
// quality estimates of the tracker that learned last), and the tracker's
// profiles that the file lacks.
std::vector<ModelProfile> merge_outcomes(const std::vector<ModelProfile>& on_disk,
                                         const OutcomeTracker::SaveSnapshot& snapshot);

// Rewrites the file whole (stats_file.hpp: a rename, no flush to disk, as it
// is rewritten after every call; a new file has mode 0600), creating the
// missing folders (mode 0700). The error names the path.
std::expected<void, std::string> write_profiles_json(const std::vector<ModelProfile>& profiles,
                                                     const std::filesystem::path& path);

}  // namespace qel::inference
