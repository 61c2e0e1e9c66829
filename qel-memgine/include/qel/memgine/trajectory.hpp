#pragma once
// Trajectories: the permanent record of proposal executions, one compact JSON
// line per execution, appended to one file per UTC day. The execution engine
// builds the records; nothing reads the files back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"
#include "qel/ir/timestamp_json.hpp"
#include "qel/memgine/error.hpp"
#include "qel/memgine/trace_event.hpp"

namespace qel::memgine {

enum class TrajectoryOutcome : std::uint8_t {
  success,           // no action failed, no replanning
  failed,            // actions failed and replanning did not produce a successful run
  replan_success,    // the final run succeeded after at least one replan
  replan_exhausted,  // actions still failed when the replans were used up
};
QEL_JSON_ENUM(TrajectoryOutcome, "success", "failed", "replan_success", "replan_exhausted")

struct Trajectory {
  std::string proposal_id;
  std::string source;
  std::uint64_t action_count = 0;  // actions of the proposal that ran last
  std::vector<TraceEvent> events;  // one per action result, in result order
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  Timestamp timestamp;             // when the execution ended; also picks the file
  double duration_ms = 0.0;        // written as null when not finite
  std::uint32_t replan_attempts = 0;

  static auto json_fields() {
    return json::record<Trajectory>("Trajectory",
                                    json::field("proposal_id", &Trajectory::proposal_id),
                                    json::field("source", &Trajectory::source),
                                    json::field("action_count", &Trajectory::action_count),
                                    json::field("events", &Trajectory::events),
                                    json::field("outcome", &Trajectory::outcome),
                                    json::field("timestamp", &Trajectory::timestamp),
                                    json::field("duration_ms", &Trajectory::duration_ms),
                                    json::field("replan_attempts", &Trajectory::replan_attempts));
  }
  friend bool operator==(const Trajectory&, const Trajectory&) = default;
};

// The record's line: compact JSON, keys in declaration order, then "\n".
std::string trajectory_line(const Trajectory& trajectory);

// A folder of "trajectories-YYYY-MM-DD.jsonl" files. Holds no open file:
// every append opens, writes and closes. Safe to use from several threads and
// processes at once.
class TrajectoryStore {
 public:
  explicit TrajectoryStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const noexcept { return folder_; }
  // The file of a record made at `t`: named by its UTC date.
  std::filesystem::path file_for(Timestamp t) const;

  // Creates the folder and its parents when missing, opens the day's file for
  // appending (creating it) and writes the line with one write call, so lines
  // of concurrent appends never interleave. Nothing is retried; an I/O error
  // (ErrorCode::io) carries the system's text, e.g. "Permission denied (os
  // error 13)", and may leave a partial line only when the write itself fails.
  // A day's file that check_not_temporary_name (qel/base/file_replace.hpp)
  // refuses is not written: ErrorCode::io with that error's message.
  std::expected<void, Error> append(const Trajectory& trajectory) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace qel::memgine
