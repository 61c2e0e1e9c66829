#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <sstream>
#include <set>
#include <thread>

#include "qel/memgine/trajectory.hpp"

namespace qel::memgine {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qel-trajectories-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(all.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Timestamp utc(const char* text) { return *time::parse_rfc3339(text); }

Trajectory sample() {
  Trajectory t;
  t.proposal_id = "p-1";
  t.source = "planner";
  t.action_count = 2;
  TraceEvent ok;
  ok.kind = "action_succeeded";
  ok.action_id = "a1";
  ok.tool = "fs.read";
  ok.data = json::Object{};
  ok.reward = 1.0;
  TraceEvent failed;
  failed.kind = "action_failed";
  failed.action_id = "a2";
  failed.data = json::Object{{"error", json::Value("boom")}};
  failed.duration_ms = 12.5;
  failed.reward = 0.0;
  t.events = {ok, failed};
  t.outcome = TrajectoryOutcome::replan_exhausted;
  t.timestamp = utc("2024-05-01T09:30:00.250Z");
  t.duration_ms = 1534.25;
  t.replan_attempts = 2;
  return t;
}

TEST(Trajectory, LineIsCompactJsonInFieldOrder) {
  EXPECT_EQ(trajectory_line(sample()),
            R"({"proposal_id":"p-1","source":"planner","action_count":2,"events":[)"
            R"({"kind":"action_succeeded","action_id":"a1","tool":"fs.read","data":{},"reward":1.0},)"
            R"({"kind":"action_failed","action_id":"a2","tool":null,"data":{"error":"boom"},"duration_ms":12.5,)"
            R"("reward":0.0}],"outcome":"replan_exhausted","timestamp":"2024-05-01T09:30:00.250Z",)"
            R"("duration_ms":1534.25,"replan_attempts":2})"
            "\n");
}

TEST(Trajectory, LineEdgeCases) {
  Trajectory t;
  t.proposal_id = "p";
  t.timestamp = utc("2024-05-01T09:30:00Z");
  t.duration_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(trajectory_line(t),
            R"({"proposal_id":"p","source":"","action_count":0,"events":[],"outcome":"success",)"
            R"("timestamp":"2024-05-01T09:30:00Z","duration_ms":null,"replan_attempts":0})"
            "\n");
  const std::pair<TrajectoryOutcome, const char*> outcomes[] = {{TrajectoryOutcome::success, "\"success\""},
                                                                {TrajectoryOutcome::failed, "\"failed\""},
                                                                {TrajectoryOutcome::replan_success, "\"replan_success\""},
                                                                {TrajectoryOutcome::replan_exhausted,
                                                                 "\"replan_exhausted\""}};
  for (const auto& [o, text] : outcomes) EXPECT_EQ(json::to_string(o), text);
  t.timestamp = utc("2024-05-01T09:30:00.000001Z");
  EXPECT_NE(trajectory_line(t).find(R"("timestamp":"2024-05-01T09:30:00.000001Z")"), std::string::npos);
}

TEST(Trajectory, AppendsOneLinePerRecordAndCreatesFolders) {
  TempDir dir;
  const TrajectoryStore store(dir.path / "a" / "b");
  Trajectory first = sample();
  ASSERT_TRUE(store.append(first));
  const fs::path file = dir.path / "a" / "b" / "trajectories-2024-05-01.jsonl";
  EXPECT_EQ(store.file_for(first.timestamp), file);
  ASSERT_EQ(lines_of(file).size(), 1u);
  Trajectory second = sample();
  second.proposal_id = "p-2";
  second.timestamp = utc("2024-05-01T23:00:00Z");
  ASSERT_TRUE(store.append(second));
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0] + "\n", trajectory_line(first));
  EXPECT_EQ(json::from_str<Trajectory>(lines[1]), second);
}

// The file is named by the record's UTC date, whatever the local time zone.
TEST(Trajectory, FilesSplitAtMidnightUtc) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "XYZ-14", 1);  // fourteen hours east of UTC
  ::tzset();

  TempDir dir;
  const TrajectoryStore store(dir.path);
  Trajectory late = sample();
  late.timestamp = utc("2024-12-31T23:59:59.999Z");
  Trajectory early = sample();
  early.timestamp = utc("2025-01-01T00:00:00Z");
  Trajectory offset = sample();
  offset.timestamp = utc("2025-01-01T08:00:00+09:00");  // 23:00 the day before, in UTC
  ASSERT_TRUE(store.append(late));
  ASSERT_TRUE(store.append(early));
  ASSERT_TRUE(store.append(offset));

  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  const auto day1 = lines_of(dir.path / "trajectories-2024-12-31.jsonl");
  const auto day2 = lines_of(dir.path / "trajectories-2025-01-01.jsonl");
  ASSERT_EQ(day1.size(), 2u);
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_NE(day1[0].find(R"("timestamp":"2024-12-31T23:59:59.999Z")"), std::string::npos);
  EXPECT_NE(day1[1].find(R"("timestamp":"2024-12-31T23:00:00Z")"), std::string::npos);
  EXPECT_NE(day2[0].find(R"("timestamp":"2025-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST(Trajectory, IoErrorsCarryTheSystemText) {
  TempDir dir;
  {
    std::ofstream(dir.path / "plain-file") << "x";
  }
  const auto under_file = TrajectoryStore(dir.path / "plain-file" / "sub").append(sample());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code, ErrorCode::io);
  EXPECT_EQ(under_file.error().to_string(), "Not a directory (os error 20)");

  fs::create_directories(dir.path / "trajectories-2024-05-01.jsonl");
  const auto onto_folder = TrajectoryStore(dir.path).append(sample());
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().to_string(), "Is a directory (os error 21)");
}

// A named pipe as the day's file has no reader: the append fails at once
// (an open for writing would wait for one for ever) and leaves the pipe.
TEST(Trajectory, ANamedPipeAsTheDaysFileFailsWithoutWaiting) {
  TempDir dir;
  const TrajectoryStore store(dir.path);
  const fs::path day = store.file_for(sample().timestamp);
  ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
  std::promise<std::expected<void, Error>> appended;
  auto result = appended.get_future();
  std::thread appender([&] { appended.set_value(store.append(sample())); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    const int reader = ::open(day.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the open go on
    appender.join();
    ::close(reader);
    FAIL() << "the append waited for a reader of the pipe";
  }
  appender.join();
  const auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::io);
  EXPECT_EQ(got.error().to_string(), "'" + day.string() + "': not a regular file (a named pipe)");
  EXPECT_TRUE(fs::is_fifo(day));
}

// The day's file may be a symbolic link to a name of the form of this
// system's temporaries, which a later write in its folder would remove: the
// append fails and writes no such file, nor changes one that is there.
TEST(Trajectory, ADaysFileLeadingToATemporarysNameIsNotWritten) {
  TempDir dir;
  const TrajectoryStore store(dir.path);
  const fs::path day = store.file_for(sample().timestamp);
  const std::string temporary = ".notes.tmp-locked-0123456789ab";
  fs::create_symlink(temporary, day);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing" : "dangling");
    if (existing) std::ofstream(dir.path / temporary) << "the user's own";
    const auto appended = store.append(sample());
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, ErrorCode::io);
    EXPECT_EQ(appended.error().to_string(),
              "'" + day.string() + "': it leads to '" + temporary +
                  "', a name of the form of this system's temporary files, which a later write in the same folder "
                  "removes; choose another name");
    EXPECT_EQ(fs::exists(dir.path / temporary), existing);
    if (existing) {
      std::ifstream in(dir.path / temporary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own");
    }
  }
}

// Large lines from many threads at once: every line stays whole.
TEST(Trajectory, ConcurrentAppendsNeverInterleave) {
  TempDir dir;
  const TrajectoryStore store(dir.path);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        Trajectory r = sample();
        r.proposal_id = "t" + std::to_string(t) + "-" + std::to_string(k);
        r.events[0].data = json::Object{{"blob", json::Value(std::string(40000 + t * 997, char('a' + t)))}};
        if (!store.append(r)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto lines = lines_of(dir.path / "trajectories-2024-05-01.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& line : lines) {
    const auto r = json::from_str<Trajectory>(line);
    ASSERT_TRUE(r) << r.error().to_string();
    ids.insert(r->proposal_id);
  }
  EXPECT_EQ(ids.size(), lines.size());
}

}  // namespace
}  // namespace qel::memgine
