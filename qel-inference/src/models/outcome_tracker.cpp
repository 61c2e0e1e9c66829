/*
 * Keeps call statistics for models in memory and reconciles them with a JSON list on disk. A call
 * gets a trace id and waits in pending_ until record_call or record_failure folds it into
 * profiles_, or discard_pending drops it. Saving works by difference: synced_ holds the profiles
 * as last loaded or written, merge_outcomes adds to the on-disk list what a snapshot learned since
 * then, and saved() makes the written list the new baseline. Outcomes recorded between the
 * snapshot and saved() are carried over for the next save.
 */
#include "qel/inference/models/outcome_tracker.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

// A path that is missing or cannot be examined yields 0 rather than an error. Read and parse
// failures return before synced_ or profiles_ is touched.
std::expected<size_t, std::string> OutcomeTracker::load_profiles(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto list = read_profiles_json(*text);
  if (!list) return std::unexpected(list.error());
  size_t n = list->size();
  // The baseline is copied before the list is moved into profiles_. Without it, the loaded counts
  // would look newly learned and be added to the file again at the next save.
  for (const auto& p : *list) synced_.insert_or_assign(p.model_id, p);
  import_profiles(std::move(*list));
  return n;
}

std::expected<std::vector<ModelProfile>, std::string> read_profiles_json(std::string_view text) {
  auto list = json::from_str<std::vector<ModelProfile>>(text);
  if (!list) return std::unexpected(list.error().to_string());
  // Files written before successes were counted hold 0 successes beside
  // their calls, every one of which succeeded (a failure counts no call).
  for (ModelProfile& p : *list) {
    // Taking the larger value repairs old entries and leaves others alone: 12 calls with 0
    // successes become 12 and 12.
    p.success_count = std::max(p.success_count, p.total_calls);
    for (auto& [task, t] : p.task_stats) t.successes = std::max(t.successes, t.calls);
  }
  return std::move(*list);
}

// Replaces a whole profile instead of adding to it, so outcomes already recorded in memory under
// the same id are lost. For duplicate ids the last entry wins.
void OutcomeTracker::import_profiles(std::vector<ModelProfile> profiles) {
  for (auto& p : profiles) {
    std::string id = p.model_id;
    profiles_.insert_or_assign(std::move(id), std::move(p));
  }
}

// The counter keeps ids apart when two calls start at the same clock value: the third call at
// clock 1000 becomes "t-1000-3".
std::string OutcomeTracker::next_trace_id(std::string model_id, TaskType task, std::string reason) {
  ++trace_counter_;
  uint64_t now = clock_();
  std::string id = "t-" + std::to_string(now) + "-" + std::to_string(trace_counter_);
  PendingCall call;
  call.model_id = std::move(model_id);
  call.task = task;
  call.reason = std::move(reason);
  call.started_at = now;
  pending_.insert_or_assign(id, std::move(call));
  return id;
}

// An unknown id is ignored, and a recorded id is erased, so reporting the same call twice counts
// it once.
void OutcomeTracker::record_call(std::string_view trace_id, uint64_t latency_ms, uint64_t input_tokens,
                                 uint64_t output_tokens) {
  auto it = pending_.find(std::string(trace_id));
  if (it == pending_.end()) return;
  PendingCall& call = it->second;
  call.latency_ms = latency_ms;
  call.input_tokens = input_tokens;
  call.output_tokens = output_tokens;
  uint64_t now = clock_();
  auto pit = profiles_.find(call.model_id);
  if (pit == profiles_.end()) pit = profiles_.emplace(call.model_id, ModelProfile::fresh(call.model_id, now)).first;
  ModelProfile& p = pit->second;
  p.total_calls += 1;
  p.success_count += 1;
  p.total_latency_ms += latency_ms;
  p.total_input_tokens += input_tokens;
  p.total_output_tokens += output_tokens;
  TaskStats& t = p.task_stats[std::string(json::enum_name(call.task))];
  t.calls += 1;
  t.successes += 1;
  // Running mean without a stored sum. calls was raised just above, so the divisor is at least 1:
  // with a mean of 100 after one call, a second call of 200 gives 100 + 100 / 2 = 150.
  t.avg_latency_ms = t.avg_latency_ms + (static_cast<double>(latency_ms) - t.avg_latency_ms) / static_cast<double>(t.calls);
  p.updated_at = now;
  // Recorded: the call is no longer pending (the map would otherwise grow with every call).
  pending_.erase(it);
}

void OutcomeTracker::discard_pending(std::string_view trace_id) { pending_.erase(std::string(trace_id)); }

// Matching is case-sensitive. The provider codes count anywhere in the text, while the 429 phrases
// must stand as whole words: "HTTP 429: wait" matches, "HTTP 4290" does not.
bool error_names_rate_limit(std::string_view text) noexcept {
  for (std::string_view code : {"RESOURCE_EXHAUSTED", "rate_limit_error", "rate_limit_exceeded"}) {
    if (text.find(code) != std::string_view::npos) return true;
  }
  for (std::string_view lead : {"API returned 429", "HTTP 429", "status 429", "HTTP error 429"}) {
    // A hit that fails the word test does not end the search, since a later occurrence may pass.
    for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
      const size_t end = at + lead.size();
      // The cast matters because isalnum and isdigit are undefined for negative char values, which
      // non-ASCII bytes can produce.
      const bool starts_word = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
      const bool ends_word = end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]));
      if (starts_word && ends_word) return true;
    }
  }
  return false;
}

// A failure raises fail_count and the task's failures but not total_calls or the latency and token
// sums, so averages cover successful calls.
void OutcomeTracker::record_failure(std::string_view trace_id, std::string_view error_text) {
  auto it = pending_.find(std::string(trace_id));
  if (it == pending_.end()) return;
  PendingCall& call = it->second;
  call.error = std::string(error_text);
  uint64_t now = clock_();
  auto pit = profiles_.find(call.model_id);
  if (pit == profiles_.end()) pit = profiles_.emplace(call.model_id, ModelProfile::fresh(call.model_id, now)).first;
  ModelProfile& p = pit->second;
  p.fail_count += 1;
  // Quality shrinks by a factor: 0.5 falls to 0.4 after an ordinary failure and to 0.05 after a
  // rate limit. A later success in record_call neither raises it nor takes the model out of
  // rate_limited_.
  double factor = 0.8;
  if (error_names_rate_limit(error_text)) {
    rate_limited_.insert(call.model_id);
    factor = 0.1;
  }
  p.ema_quality *= factor;
  TaskStats& t = p.task_stats[std::string(json::enum_name(call.task))];
  t.failures += 1;
  t.ema_quality *= factor;
  p.updated_at = now;
  // Erased last, because call refers into this entry.
  pending_.erase(it);
}

namespace {

using ProfileMap = std::map<std::string, ModelProfile, std::less<>>;

const ModelProfile* find(const ProfileMap& m, std::string_view id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Clamped at 0, since unsigned subtraction would wrap to a huge count if now were smaller.
uint64_t gain(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// Whether `now` holds outcomes that `before` lacks: every recorded call and
// failure counts.
bool learned(const ModelProfile& now, const ModelProfile* before) {
  if (!before) return now.total_calls + now.success_count + now.fail_count > 0;
  return now.total_calls != before->total_calls || now.success_count != before->success_count ||
         now.fail_count != before->fail_count;
}

// `onto` with what `now` learned since `before` added. Where `onto` is still
// what `before` was, that is `now` itself, exactly.
ModelProfile add_learned(const ModelProfile* onto, const ModelProfile& now, const ModelProfile* before) {
  // With nothing learned the on-disk profile stands, including changes written there by someone
  // else.
  if (!learned(now, before)) return onto ? *onto : now;
  if (!onto) return now;
  // Taking now whole avoids the rounding that rebuilding the averages would bring.
  if (before && *onto == *before) return now;
  static const ModelProfile kNothing{};
  const ModelProfile& b = before ? *before : kNothing;
  ModelProfile r = *onto;
  // Counters add the difference: a baseline of 10, 12 now and 15 in onto give 17.
  r.total_calls += gain(now.total_calls, b.total_calls);
  r.success_count += gain(now.success_count, b.success_count);
  r.fail_count += gain(now.fail_count, b.fail_count);
  r.total_latency_ms += gain(now.total_latency_ms, b.total_latency_ms);
  r.total_input_tokens += gain(now.total_input_tokens, b.total_input_tokens);
  r.total_output_tokens += gain(now.total_output_tokens, b.total_output_tokens);
  for (const auto& [task, t] : now.task_stats) {
    auto bt_it = b.task_stats.find(task);
    const TaskStats bt = bt_it == b.task_stats.end() ? TaskStats{} : bt_it->second;
    const uint64_t calls = gain(t.calls, bt.calls);
    const uint64_t successes = gain(t.successes, bt.successes);
    const uint64_t failures = gain(t.failures, bt.failures);
    // A task without new outcomes keeps the values of onto, even where its averages differ.
    if (calls + successes + failures == 0) continue;
    auto [rt_it, fresh] = r.task_stats.try_emplace(task, t);
    if (fresh || rt_it->second == bt) {
      rt_it->second = t;
      continue;
    }
    TaskStats& rt = rt_it->second;
    if (calls > 0) {
      // Mean times count restores the sum. A baseline of 2 calls at 100 and 3 calls at 120 now
      // give 360 - 200 = 160 learned; onto with 4 calls at 110 then becomes (440 + 160) / 5 = 120.
      // This must run before rt.calls is raised below.
      const double learned_latency = t.avg_latency_ms * static_cast<double>(t.calls) -
                                     bt.avg_latency_ms * static_cast<double>(bt.calls);
      rt.avg_latency_ms = (rt.avg_latency_ms * static_cast<double>(rt.calls) + learned_latency) /
                          static_cast<double>(rt.calls + calls);
    }
    rt.calls += calls;
    rt.successes += successes;
    rt.failures += failures;
    // Quality is not a sum that can be added up, so the value in now replaces the one in onto.
    rt.ema_quality = t.ema_quality;
  }
  r.ema_quality = now.ema_quality;
  r.quality_per_1k_tokens = now.quality_per_1k_tokens;
  r.updated_at = std::max(r.updated_at, now.updated_at);
  return r;
}

}  // namespace

// Ids found only on disk survive, and the result comes out in id order. Duplicate ids on disk
// collapse to the last one.
std::vector<ModelProfile> merge_outcomes(const std::vector<ModelProfile>& on_disk,
                                         const OutcomeTracker::SaveSnapshot& snapshot) {
  ProfileMap merged;
  for (const auto& p : on_disk) merged.insert_or_assign(p.model_id, p);
  for (const auto& [id, now] : snapshot.now) {
    merged.insert_or_assign(id, add_learned(find(merged, id), now, find(snapshot.synced, id)));
  }
  std::vector<ModelProfile> out;
  out.reserve(merged.size());
  for (auto& [id, p] : merged) out.push_back(std::move(p));
  return out;
}

// Call this after the write, with the same snapshot that was merged. If the snapshot had 12 calls,
// memory now has 13 and the file got 17, profiles_ ends at 18 and synced_ at 17, leaving one call
// to save.
void OutcomeTracker::saved(const std::vector<ModelProfile>& written, const SaveSnapshot& snapshot) {
  ProfileMap next;
  for (const auto& p : written) next.insert_or_assign(p.model_id, p);
  synced_ = next;
  // What was recorded while the file was written stays to be saved next.
  for (const auto& [id, now] : profiles_) {
    next.insert_or_assign(id, add_learned(find(synced_, id), now, find(snapshot.now, id)));
  }
  profiles_ = std::move(next);
}

std::vector<ModelProfile> OutcomeTracker::profiles() const {
  std::vector<ModelProfile> out;
  out.reserve(profiles_.size());
  for (const auto& [id, p] : profiles_) out.push_back(p);
  return out;
}

// The pointer refers into profiles_, so do not keep it across saved(), which replaces the whole
// map.
const ModelProfile* OutcomeTracker::profile(std::string_view model_id) const {
  auto it = profiles_.find(model_id);
  return it == profiles_.end() ? nullptr : &it->second;
}

bool OutcomeTracker::is_rate_limited(std::string_view model_id) const {
  return rate_limited_.find(model_id) != rate_limited_.end();
}

std::string profiles_json_text(const std::vector<ModelProfile>& profiles) { return json::to_string_pretty(profiles); }

std::expected<void, std::string> write_profiles_json(const std::vector<ModelProfile>& profiles, const fs::path& path) {
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) return made;
  }
  return write_stats_file(path, profiles_json_text(profiles));
}

}  // namespace qel::inference
