#include "qel/engine/trajectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "qel/base/os_error.hpp"
#include "qel/engine/learning.hpp"
#include "qel/engine/runtime.hpp"

namespace qel::engine {

namespace {

// Writes all of `text` with as few write calls as the kernel allows (one for a
// regular file opened for appending, so concurrent lines never interleave).
std::expected<void, std::string> append_all(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("failed to open '{}': {}", path.string(), last_os_error_text()));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = last_os_error_text();
      ::close(fd);
      return std::unexpected(fmt::format("failed to write '{}': {}", path.string(), why));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(fmt::format("failed to write '{}': {}", path.string(), last_os_error_text()));
  }
  return {};
}

}  // namespace

std::filesystem::path TrajectoryFileStore::file_for(Timestamp t) const {
  return folder_ / fmt::format("trajectories-{}.jsonl", t.date().to_string());
}

std::expected<void, std::string> TrajectoryFileStore::append(const Trajectory& trajectory) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    return std::unexpected(fmt::format("failed to create '{}': {}", folder_.string(), os_error_text(ec.value())));
  }
  std::string line = json::to_string(trajectory);
  line += '\n';
  return append_all(file_for(trajectory.timestamp), line);
}

TraceEvent trajectory_step_from_result(const ActionResult& result, const ir::ActionProposal& proposal,
                                       const PreActionSnapshots& snapshots) {
  TraceEvent e;
  e.kind = std::string(trace_kind(result.status));
  e.action_id = result.action_id;
  for (const ir::Action& action : proposal.actions) {
    if (action.id == result.action_id) {
      e.tool = action.tool;
      break;
    }
  }
  json::Object data;
  if (result.error) data.emplace("error", json::Value(*result.error));
  e.data = json::Value(std::move(data));
  e.duration_ms = result.duration_ms;
  if (auto it = snapshots.find(result.action_id); it != snapshots.end()) e.state_before = it->second;
  if (!result.state_changes.empty()) e.state_after = result.state_changes;
  switch (result.status) {
    case ActionStatus::succeeded:
      e.reward = 1.0;
      break;
    case ActionStatus::failed:
    case ActionStatus::rejected:
      e.reward = 0.0;
      break;
    default:
      break;
  }
  return e;
}

std::optional<std::string> persist_trajectory(const Runtime& runtime, const ir::ActionProposal& first,
                                              const ir::ActionProposal& last, const ProposalResult& result,
                                              TrajectoryOutcome outcome, std::uint32_t attempts,
                                              const PreActionSnapshots& snapshots) {
  if (!runtime.trajectory_store) return std::nullopt;
  Trajectory t;
  t.proposal_id = first.id;
  t.source = first.source;
  t.action_count = last.actions.size();
  t.events.reserve(result.results.size());
  for (const ActionResult& r : result.results) t.events.push_back(trajectory_step_from_result(r, last, snapshots));
  t.outcome = outcome;
  t.timestamp = time::now();
  t.duration_ms = result.cost.total_duration_ms;
  t.replan_attempts = attempts;
  std::expected<void, std::string> written;
  try {
    written = runtime.trajectory_store->append(t);
  } catch (const std::exception& e) {
    written = std::unexpected(std::string(e.what()));
  }
  if (!written) return std::move(written.error());
  return std::nullopt;
}

}  // namespace qel::engine
