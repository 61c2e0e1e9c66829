#include "qel/eventlog/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../../qel-base/tests/test_wait.hpp"

namespace fs = std::filesystem;
namespace json = qel::json;
using qel::Timestamp;
using qel::eventlog::Event;
using qel::eventlog::EventData;
using qel::eventlog::EventKind;
using qel::eventlog::EventLog;
using qel::eventlog::SpanStatus;

namespace {

std::shared_ptr<qel::time::ManualClock> clock_at(std::int64_t secs, std::uint64_t nanos = 0) {
  return std::make_shared<qel::time::ManualClock>(Timestamp::from_unix(secs, nanos));
}

// A fresh empty directory under the test temp dir.
fs::path temp_dir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / ("qel_eventlog_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string python() {
  if (const char* src = std::getenv("QEL_SOURCE_DIR")) {
    std::string venv = std::string(src) + "/.venv/bin/python";
    if (std::ifstream(venv)) return venv;
  }
  return "python3";
}

// What the command writes, read with a deadline: a hung interpreter is killed and
// fails the test instead of holding it.
std::string run(const std::string& cmd) {
  auto out = qel::testing::shell_output(cmd);
  EXPECT_TRUE(out.complete) << "the command did not end: " << cmd;
  return out.text;
}

}  // namespace

TEST(EventKind, NamesInTheirFixedOrder) {
  const char* names[] = {"proposal_received",   "action_validated",  "action_rejected",
                         "action_executing",    "action_succeeded",  "action_failed",
                         "action_skipped",      "action_retrying",   "action_deduplicated",
                         "policy_violation",    "state_changed",     "state_snapshot",
                         "state_rollback",      "skill_distilled",   "skill_evolved",
                         "skill_deprecated",    "evolution_triggered", "consolidated",
                         "replan_attempted",    "replan_proposal_received", "replan_rejected",
                         "replan_exhausted"};
  static_assert(std::size(names) == qel::eventlog::kEventKindCount);
  for (size_t i = 0; i < std::size(names); ++i) {
    auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(qel::eventlog::event_kind_name(kind), names[i]);
    EXPECT_EQ(json::enum_from_name<EventKind>(names[i]), kind);
  }
}

TEST(EventJson, GoldenTexts) {
  struct Case {
    const char* what;
    Event event;
    const char* text;
  };
  const Timestamp t0 = Timestamp::from_unix(1'767'225'600);  // 2026-01-01T00:00:00Z
  Case cases[] = {
      {"no ids and no data: exactly three keys", {EventKind::proposal_received, {}, {}, {}, t0},
       R"({"kind":"proposal_received","data":{},"timestamp":"2026-01-01T00:00:00Z"})"},
      {"both ids, data in key order",
       {EventKind::action_failed, "a1", "p1", EventData{{"z", 1}, {"a", "x\ny"}},
        Timestamp::from_unix(1'767'225'600, 500'000'000)},
       R"({"kind":"action_failed","action_id":"a1","proposal_id":"p1","data":{"a":"x\ny","z":1},"timestamp":"2026-01-01T00:00:00.500Z"})"},
      {"proposal id only, microseconds",
       {EventKind::state_rollback, {}, "p", {}, Timestamp::from_unix(1'767'225'600, 123'456'000)},
       R"({"kind":"state_rollback","proposal_id":"p","data":{},"timestamp":"2026-01-01T00:00:00.123456Z"})"},
      {"action id only, nanoseconds, nested data",
       {EventKind::state_changed, "a", {}, EventData{{"changes", json::Object{{"k", json::Array{1.5, nullptr}}}}},
        Timestamp::from_unix(1'767'225'600, 1)},
       R"({"kind":"state_changed","action_id":"a","data":{"changes":{"k":[1.5,null]}},"timestamp":"2026-01-01T00:00:00.000000001Z"})"},
      {"empty ids are still written",
       {EventKind::consolidated, "", "", {}, t0},
       R"({"kind":"consolidated","action_id":"","proposal_id":"","data":{},"timestamp":"2026-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.event.to_json(), c.text) << c.what;
}

TEST(EventLog, AppendStampsWithTheLogsClockAndCounts) {
  auto clock = clock_at(1'767'225'600);
  EventLog log(std::nullopt, clock);
  EXPECT_EQ(log.event_count(), 0u);
  const Event& first = log.append(EventKind::proposal_received, std::nullopt, "p", {});
  clock->advance(std::chrono::milliseconds(250));
  log.append(EventKind::action_validated, "a", "p", EventData{{"k", true}});
  log.begin_span("proposal.execute", "t", std::nullopt, {});
  EXPECT_EQ(log.event_count(), 2u);  // spans do not count
  EXPECT_EQ(first.timestamp, Timestamp::from_unix(1'767'225'600));
  EXPECT_EQ(log.events()[1].timestamp, Timestamp::from_unix(1'767'225'600, 250'000'000));
  EXPECT_EQ(log.events()[1].data.at("k"), json::Value(true));
  EXPECT_EQ(&first, &log.events().front());  // references stay valid across appends
  EXPECT_FALSE(log.path().has_value());
}

TEST(EventLog, FileGetsOneValidJsonLinePerEventReadableByPython) {
  fs::path dir = temp_dir("file");
  fs::path path = dir / "events.jsonl";
  {
    std::ofstream(path) << "{\"earlier\":true}\n";
  }
  EventLog log(path, clock_at(1'767'225'600, 1'000'000));
  log.append(EventKind::proposal_received, std::nullopt, "p1", {});
  log.append(EventKind::action_succeeded, "a1", "p1",
             EventData{{"output", json::Object{{"text", "é \"q\" \\ \u0001"}}}, {"n", -3}});
  log.append(EventKind::replan_exhausted, std::nullopt, std::nullopt, {});
  std::string text = read_all(path);
  std::string expected = "{\"earlier\":true}\n";
  for (const Event& e : log.events()) expected += e.to_json() + "\n";
  EXPECT_EQ(text, expected);

  // Python's json reads every line back with the same kinds, ids and data.
  std::string out = run(python() +
                        " -c \"import json,sys\nfor l in open(sys.argv[1],encoding='utf-8'):\n"
                        "  o=json.loads(l)\n  print(o.get('kind'),o.get('action_id'),o.get('proposal_id'),"
                        "json.dumps(o.get('data'),sort_keys=True,ensure_ascii=True),o.get('timestamp'))\" " +
                        path.string());
  EXPECT_EQ(out,
            "None None None null None\n"
            "proposal_received None p1 {} 2026-01-01T00:00:00.001Z\n"
            "action_succeeded a1 p1 {\"n\": -3, \"output\": {\"text\": \"\\u00e9 \\\"q\\\" \\\\ \\u0001\"}} "
            "2026-01-01T00:00:00.001Z\n"
            "replan_exhausted None None {} 2026-01-01T00:00:00.001Z\n");
  fs::remove_all(dir);
}

TEST(EventLog, FileMovedBetweenEventsIsRecreated) {
  fs::path dir = temp_dir("moved");
  fs::path path = dir / "events.jsonl";
  EventLog log(path);
  log.append(EventKind::action_executing, "a", "p", {});
  fs::rename(path, dir / "old.jsonl");
  log.append(EventKind::action_succeeded, "a", "p", {});
  EXPECT_EQ(read_all(dir / "old.jsonl"), log.events()[0].to_json() + "\n");
  EXPECT_EQ(read_all(path), log.events()[1].to_json() + "\n");
  fs::remove_all(dir);
}

TEST(EventLog, UnwritablePathStillKeepsTheEvent) {
  fs::path dir = temp_dir("missing");
  EventLog log(dir / "no" / "such" / "dir" / "events.jsonl");
  log.append(EventKind::action_failed, "a", "p", {});
  log.append(EventKind::action_failed, "a", "p", {});
  EXPECT_EQ(log.event_count(), 2u);
  EXPECT_FALSE(fs::exists(dir / "no"));
  fs::remove_all(dir);
}

// A named pipe where the log's file should be (by its name or through a
// symbolic link) has no reader: an open for writing would wait for one for
// ever, and with it the run that appends. The log writes nothing there, keeps
// its events in memory and leaves the pipe as it is. Each case appends in a
// child of its own, which a hang leaves behind (killed at the deadline).
TEST(EventLog, ANamedPipeAsTheFileIsNotWaitedFor) {
  fs::path dir = temp_dir("fifo");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", dir / "link.jsonl");
  for (const char* name : {"pipe", "link.jsonl"}) {
    SCOPED_TRACE(name);
    const pid_t child = ::fork();
    if (child == 0) {
      EventLog log(dir / name);
      log.append(EventKind::action_failed, "a", "p", {});
      log.append(EventKind::action_succeeded, "a", "p", {});
      ::_exit(log.event_count() == 2 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(qel::testing::child_exit_code(child), 0) << "-1: the append waited for a reader of the pipe";
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  }
  fs::remove_all(dir);
}

// A file whose name has the form of this system's temporaries would be
// removed by a later write in its folder: the log writes none, by its name or
// through a symbolic link, and leaves one that is there as it is; the events
// stay in memory.
TEST(EventLog, APathOfTheTemporariesFormIsNotWritten) {
  fs::path dir = temp_dir("temporary");
  const std::string temporary = ".events.tmp-locked-0123456789ab";
  struct Case {
    std::string name;
    bool link;  // the path is a symbolic link to `temporary`
  };
  const Case cases[] = {
      {temporary, false},
      {".events.tmp-4242-0123456789ab", false},
      {".events.tmp-0123456789ab", false},
      {"events.json.tmp-0123456789ab", false},
      {"events.jsonl", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path written = dir / (c.link ? temporary : c.name);
    if (c.link) fs::create_symlink(temporary, dir / c.name);
    for (const bool existing : {false, true}) {
      if (existing) std::ofstream(written) << "the user's own";
      EventLog log(dir / c.name);
      log.append(EventKind::action_failed, "a", "p", {});
      EXPECT_EQ(log.event_count(), 1u);
      EXPECT_EQ(fs::exists(written), existing);
      if (existing) {
        EXPECT_EQ(read_all(written), "the user's own");
      }
    }
    fs::remove(written);
    fs::remove(dir / c.name);
  }
  fs::remove_all(dir);
}

TEST(EventLog, SpansHaveFreshUuidsAndEndOnce) {
  auto clock = clock_at(1'767'225'600);
  EventLog log(std::nullopt, clock);
  std::set<std::string> ids;
  std::string root = log.begin_span("proposal.execute", "trace-1", std::nullopt, EventData{{"proposal_id", "p"}});
  std::string child = log.begin_span("action.tool_call", "trace-1", root, EventData{{"action_id", "a"}, {"tool", "t"}});
  for (const std::string& id : {root, child}) {
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-');
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  ASSERT_EQ(log.spans().size(), 2u);
  const auto& s0 = log.spans()[0];
  const auto& s1 = log.spans()[1];
  EXPECT_EQ(s0.status, SpanStatus::Unset);
  EXPECT_FALSE(s0.end_time.has_value());
  EXPECT_FALSE(s0.parent_span_id.has_value());
  EXPECT_EQ(s1.parent_span_id, root);
  EXPECT_EQ(s1.trace_id, "trace-1");
  EXPECT_EQ(s1.name, "action.tool_call");
  EXPECT_EQ(s1.attributes.at("tool"), json::Value("t"));

  log.end_span("not-a-span", SpanStatus::Error);
  EXPECT_FALSE(s0.end_time.has_value());
  EXPECT_FALSE(s1.end_time.has_value());

  clock->advance(std::chrono::seconds(1));
  log.end_span(child, SpanStatus::Ok);
  EXPECT_EQ(s1.status, SpanStatus::Ok);
  EXPECT_EQ(s1.end_time, Timestamp::from_unix(1'767'225'601));
  clock->advance(std::chrono::seconds(1));
  log.end_span(child, SpanStatus::Error);  // a second end overwrites
  EXPECT_EQ(s1.status, SpanStatus::Error);
  EXPECT_EQ(s1.end_time, Timestamp::from_unix(1'767'225'602));
  EXPECT_FALSE(s0.end_time.has_value());
  EXPECT_EQ(log.event_count(), 0u);
}
