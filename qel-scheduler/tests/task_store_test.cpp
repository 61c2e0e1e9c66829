// Task records' JSON forms and the task store on a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../../qel-base/tests/test_wait.hpp"
#include "qel/base/file_lock.hpp"
#include "qel/base/file_replace.hpp"
#include "qel/base/log.hpp"
#include "qel/scheduler/task_store.hpp"

namespace qel::scheduler {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qel-sched-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TaskJson, NewTaskCompactForm) {
  Task t = new_task("n", "p", *time::parse_rfc3339("2026-03-01T08:00:00.250Z"));
  ASSERT_EQ(t.id.size(), 10u);
  EXPECT_EQ(t.id[8], '-');
  t.id = "3f2a9c1e-7";
  EXPECT_EQ(json::to_string(t),
            R"({"id":"3f2a9c1e-7","name":"n","prompt":"p","trigger":"manual","schedule":"","watch_path":"",)"
            R"("agent_metadata":{},"max_turns":10,"system_prompt":"","status":"pending",)"
            R"("created_at":"2026-03-01T08:00:00.250Z","last_run_at":null,"run_count":0,"executions":[],)"
            R"("enabled":true})");
}

TEST(TaskJson, BuildTaskJsonTriggers) {
  struct Case {
    std::optional<std::string_view> trigger, schedule;
    const char* want_trigger;
    const char* want_schedule;
  };
  const Case cases[] = {
      {std::nullopt, "1h", "manual", ""},   {"interval", "1h", "interval", "1h"},
      {"interval", std::nullopt, "interval", ""}, {"Interval", "1h", "manual", "1h"},
      {"cron", "*/5 * * * *", "cron", "*/5 * * * *"}, {"bogus", std::nullopt, "manual", ""},
  };
  for (const auto& c : cases) {
    auto text = build_task_json("n", "p", c.trigger, c.schedule, std::nullopt);
    ASSERT_TRUE(text.has_value());
    auto t = parse_task(*text);
    ASSERT_TRUE(t.has_value()) << *text;
    EXPECT_EQ(json::enum_name(t->trigger), c.want_trigger);
    EXPECT_EQ(t->schedule, c.want_schedule);
  }
}

TEST(TaskJson, ReadingRules) {
  Task t = new_task("n", "p");
  std::string text = json::to_string(t);
  auto without = [&](std::string_view key) {
    auto v = json::parse(text);
    v->get_object()->erase(std::string(key));
    return json::to_string(*v);
  };
  auto r = parse_task(without("last_run_at"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->last_run_at.has_value());
  auto e = parse_task(without("executions"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "missing field `executions`");
  std::string pending = text;
  pending.replace(pending.find("\"pending\""), 9, "\"Pending\"");
  auto p = parse_task(pending);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message,
            "unknown variant `Pending`, expected one of `pending`, `running`, `completed`, `failed`, "
            "`scheduled`, `disabled`");
  std::string offset = text;
  const auto at = offset.find("\"created_at\":\"") + 14;
  offset.replace(at, offset.find('"', at) - at, "2026-03-01T10:00:00+02:00");
  auto o = parse_task(offset);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->created_at.to_rfc3339(), "2026-03-01T08:00:00Z");
}

TEST(TaskJson, NonFiniteDurationIsNull) {
  TaskExecution x;
  x.execution_id = "a";
  x.duration_ms = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_string(x).find("\"duration_ms\":null"), std::string::npos);
  x.duration_ms = 1500.0;
  EXPECT_NE(json::to_string(x).find("\"duration_ms\":1500.0"), std::string::npos);
}

class HomeGuard {
 public:
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) old_ = h;
  }
  ~HomeGuard() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TasksDir, HomeOrPasswordDatabase) {
  HomeGuard guard;
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(tasks_dir().value(), "/some/home/.qel/tasks");
  passwd* pw = ::getpwuid(::getuid());
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);  // empty counts as unset
    }
    auto dir = tasks_dir();
    if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(*dir, (fs::path(pw->pw_dir) / ".qel" / "tasks").string());
    } else {
      ASSERT_FALSE(dir.has_value());
    }
    if (dir) {
      EXPECT_FALSE(dir->starts_with("/tmp"));
      EXPECT_TRUE(dir->starts_with("/"));
    }
  }
}

TEST(TaskStore, SaveLoadAndNoReplace) {
  TempDir tmp;
  TaskStore store((tmp.path() / "a" / "tasks").string());
  EXPECT_TRUE(store.load_tasks().empty());
  Task late = new_task("late", "p", Timestamp::from_unix(2000));
  late.id = "00000000-1";
  Task early = new_task("early", "p", Timestamp::from_unix(1000));
  early.id = "ffffffff-f";
  auto p1 = store.save_task(late);
  ASSERT_TRUE(p1.has_value()) << p1.error();
  ASSERT_TRUE(store.save_task(early).has_value());
  EXPECT_EQ(read_file(*p1), json::to_string_pretty(late));
  EXPECT_EQ(read_file(*p1).back(), '}');
  auto tasks = store.load_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "early");
  EXPECT_EQ(tasks[1].name, "late");

  // Another task with the same id never replaces the stored file.
  Task clash = new_task("clash", "p");
  clash.id = late.id;
  auto again = store.save_task(clash);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("already exists"), std::string::npos);
  EXPECT_EQ(read_file(*p1), json::to_string_pretty(late));
  // No temporary files are left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(store.dir())) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST(TaskStore, IdsThatLeaveTheFolderAreRefused) {
  TempDir tmp;
  TaskStore store((tmp.path() / "tasks").string());
  for (const char* id : {"../escape", "a/b", "", ".hidden", ".."}) {
    Task t = new_task("n", "p");
    t.id = id;
    auto saved = store.save_task(t);
    ASSERT_FALSE(saved.has_value()) << id;
    EXPECT_TRUE(saved.error().starts_with("invalid task id")) << saved.error();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.json"));
}

TEST(TaskStore, EnsureDreamTaskOnceAndSkipsBrokenFiles) {
  TempDir tmp;
  TaskStore store((tmp.path() / "tasks").string());
  EXPECT_TRUE(store.ensure_dream_task());
  EXPECT_FALSE(store.ensure_dream_task());
  auto tasks = store.load_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "qel-dream");
  EXPECT_EQ(tasks[0].prompt, "memory.consolidate");
  EXPECT_EQ(tasks[0].trigger, TaskTrigger::interval);
  EXPECT_EQ(tasks[0].schedule, "1h");
  // A damaged consolidation task does not count; the broken file stays.
  const fs::path stored = fs::path(store.dir()) / (tasks[0].id + ".json");
  std::ofstream(stored, std::ios::trunc) << "{broken";
  EXPECT_TRUE(store.ensure_dream_task());
  EXPECT_EQ(read_file(stored), "{broken");
  EXPECT_EQ(store.load_tasks().size(), 1u);
}

TEST(TaskStore, WhatIsNotARegularFileIsPassedOverUnread) {
  // A named pipe under a task's name would block the read for ever, a link
  // to /dev/zero would never end, a folder cannot be read: each is skipped
  // and the stored task next to them still loads.
  TempDir tmp;
  TaskStore store((tmp.path() / "tasks").string());
  ASSERT_TRUE(store.ensure_dream_task());
  const fs::path dir = store.dir();
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink(dir / "absent", dir / "dangling.json");
  fs::create_directory(dir / "folder.json");
  std::ofstream(dir / "huge.json") << "";
  fs::resize_file(dir / "huge.json", std::uintmax_t{64} << 20);  // sparse
  auto tasks = store.load_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "qel-dream");
  EXPECT_FALSE(store.ensure_dream_task());
}

TEST(TaskStore, ALockFileThatIsAPipeGivesFalse) {
  TempDir tmp;
  TaskStore store((tmp.path() / "tasks").string());
  fs::create_directories(store.dir());
  ASSERT_EQ(::mkfifo((fs::path(store.dir()) / ".lock").c_str(), 0600), 0);
  EXPECT_FALSE(store.ensure_dream_task());
}

TEST(TaskStore, FolderTakenByFileGivesFalse) {
  TempDir tmp;
  std::ofstream(tmp.path() / "tasks") << "x";
  TaskStore store((tmp.path() / "tasks").string());
  EXPECT_FALSE(store.ensure_dream_task());
}

// A writer that stops itself inside its write once 64 bytes of the task are
// on disk (the file-size limit raises SIGXFSZ, whose handler stops it), and
// is then killed: no task file, half or whole, and the temporary it leaves
// goes with a later write in the folder.
void stop_inside_write(int) { ::raise(SIGSTOP); }

TEST(TaskStore, AWriterKilledMidWriteLeavesNoTaskAndItsTemporaryGoes) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "tasks").string();
  const pid_t writer = ::fork();
  if (writer == 0) {
    struct sigaction sa {};
    sa.sa_handler = stop_inside_write;
    ::sigaction(SIGXFSZ, &sa, nullptr);
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
    ::_exit(TaskStore(dir).ensure_dream_task() ? 0 : 1);
  }
  bool stopped = false;
  ASSERT_TRUE(qel::testing::wait_until([&] {
    int status = 0;
    const pid_t r = ::waitpid(writer, &status, WNOHANG | WUNTRACED);
    stopped = r == writer && WIFSTOPPED(status);
    return r != 0;
  }));
  ASSERT_TRUE(stopped) << "the writer did not stop inside its write";
  ::kill(writer, SIGKILL);
  (void)qel::testing::wait_child(writer);

  // What the folder holds besides its lock file.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    EXPECT_EQ(std::erase(out, ".lock"), 1u);
    return out;
  };
  auto left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(".json.tmp-locked-"), std::string::npos) << left[0];
  EXPECT_TRUE(TaskStore(dir).load_tasks().empty());

  qel::forget_swept_folders();  // as the next process would
  EXPECT_TRUE(TaskStore(dir).ensure_dream_task());
  left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".json")) << left[0];
  EXPECT_EQ(TaskStore(dir).load_tasks().size(), 1u);
}

// Earlier versions left "<id>.json.tmp-<hex>" behind when killed, with no
// lock on it: ensure_dream_task removes this user's ones a day old, and
// nothing else (another user's file of such a name is not its own).
TEST(TaskStore, EnsureDreamTaskRemovesEarlierTemporariesADayOld) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tasks";
  fs::create_directories(dir);
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  struct Case {
    const char* name;
    bool old;
    bool removed;
    bool another_users = false;
  };
  const Case cases[] = {
      {"3f2a9c1e-7.json.tmp-0123456789ab", true, true},
      {"3f2a9c1e-8.json.tmp-0123456789ab", false, false},  // its writer may be at work
      {"3f2a9c1e-9.json.tmp-notanid", true, false},
      {"notes.txt.tmp-0123456789ab", true, false},
      {"3f2a9c1e-6.json.tmp-0123456789ab", true, false, true},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    std::ofstream(dir / c.name) << "{\"id\":";
    if (c.old) fs::last_write_time(dir / c.name, two_days_ago);
    if (c.another_users && root) ASSERT_EQ(::chown((dir / c.name).c_str(), 65534, 65534), 0);
  }
  EXPECT_TRUE(TaskStore(dir.string()).ensure_dream_task());
  for (const Case& c : cases) {
    if (c.another_users && !root) continue;  // needs root to give it to another user
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  }
}

TEST(TaskStore, ConcurrentEnsureCreatesOne) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "tasks").string();
  constexpr int kThreads = 8;
  qel::testing::Latch start(kThreads);
  std::vector<int> created(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      TaskStore store(dir);
      if (!start.arrive_and_wait()) return;  // the others never came: none is created, which fails
      created[static_cast<size_t>(i)] = store.ensure_dream_task() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  for (int c : created) total += c;
  EXPECT_EQ(total, 1);
  EXPECT_EQ(TaskStore(dir).load_tasks().size(), 1u);
}

// Calls `act` for each event of qel_scheduler::dream while installed, on the
// emitting thread (inside the store's lock for the INFO event).
class DreamEvents : public log::Sink {
 public:
  explicit DreamEvents(std::function<void(const log::Event&)> act) : act_(std::move(act)) {}
  bool enabled(log::Level, std::string_view target) const override { return target == "qel_scheduler::dream"; }
  void on_event(const log::Event& event) override { act_(event); }

 private:
  std::function<void(const log::Event&)> act_;
};

struct SinkInstalled {
  explicit SinkInstalled(std::shared_ptr<log::Sink> sink) { log::set_sink(std::move(sink)); }
  ~SinkInstalled() { log::set_sink(nullptr); }
};

// A child forked while ensure_dream_task holds the folder's lock (a worker
// pool starting, a subprocess before its exec) does not keep it: another
// caller goes through while that child still lives.
TEST(TaskStore, AChildForkedUnderTheLockDoesNotKeepIt) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "tasks").string();
  int started[2], release_child[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release_child, O_CLOEXEC), 0);
  pid_t child = -1;
  {
    SinkInstalled installed(std::make_shared<DreamEvents>([&](const log::Event& e) {
      if (e.message != "created dream task (1h interval)" || child >= 0) return;
      child = ::fork();
      if (child == 0) {
        (void)!::write(started[1], "s", 1);
        char c;
        (void)!::read(release_child[0], &c, 1);  // lives until the test lets it go
        ::_exit(0);
      }
    }));
    EXPECT_TRUE(TaskStore(dir).ensure_dream_task());
  }
  ASSERT_GT(child, 0) << "no INFO event under the lock";
  ASSERT_TRUE(qel::testing::read_exactly(started[0], 1)) << "the child did not start";
  // The limit only ends a hang: with the child not holding the lock, the call
  // takes none of it.
  auto other = std::async(std::launch::async, [&] { return TaskStore(dir).ensure_dream_task(); });
  const bool returned = qel::testing::ready_within(other, std::chrono::seconds(8));
  (void)!::write(release_child[1], "x", 1);
  EXPECT_EQ(qel::testing::child_exit_code(child), 0);
  EXPECT_TRUE(returned) << "the caller waited for the forked child";
  EXPECT_FALSE(other.get()) << "the task exists";
  for (int fd : {started[0], started[1], release_child[0], release_child[1]}) ::close(fd);
}

// A lock that another process keeps through the whole wait: false, and the
// warning names the lock file and says how long the call waited.
TEST(TaskStore, ALockHeldThroughTheWaitGivesFalseAndSaysSo) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tasks";
  fs::create_directories(dir);
  int locked[2], release[2];
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto held = FileLock::acquire((dir / ".lock").string());
    (void)!::write(locked[1], held ? "l" : "e", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ASSERT_EQ(qel::testing::read_exactly(locked[0], 1), std::optional<std::string>("l"));
  std::mutex mu;
  std::vector<std::string> warnings;
  {
    SinkInstalled installed(std::make_shared<DreamEvents>([&](const log::Event& e) {
      std::lock_guard lock(mu);
      if (e.level == log::Level::warn) warnings.push_back(e.message);
    }));
    EXPECT_FALSE(TaskStore(dir.string(), std::chrono::milliseconds(200)).ensure_dream_task());
  }
  (void)!::write(release[1], "x", 1);
  EXPECT_EQ(qel::testing::child_exit_code(holder), 0);
  ASSERT_EQ(warnings.size(), 1u);
  const std::regex text("failed to create dream task: '" + (dir / ".lock").string() +
                        R"(': another writer held the lock for the whole (\d+) ms this call waited; try again)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(warnings[0], m, text)) << warnings[0];
  EXPECT_GE(std::stoi(m[1].str()), 200);
  EXPECT_TRUE(TaskStore(dir.string()).ensure_dream_task()) << "the lock is free again";
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace qel::scheduler
