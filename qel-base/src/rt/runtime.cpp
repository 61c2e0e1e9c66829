#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "qel/base/env.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/thread_locals.hpp"
#include "rt/thread_role.hpp"

namespace qel::rt::detail {

namespace {
thread_local ThreadRole t_role = ThreadRole::none;
}  // namespace

ThreadRole thread_role() noexcept { return t_role; }
void set_thread_role(ThreadRole role) noexcept { t_role = role; }

void begin_runtime_thread(ThreadRole role) noexcept {
  t_role = role;
  make_thread_locals();
}

Runtime::Options Runtime::default_options() {
  Options o;
  o.workers = std::max(1u, std::thread::hardware_concurrency());
  // QEL_WORKER_THREADS, a positive number (at most 1024), sets the worker count instead.
  if (auto n = env::number("QEL_WORKER_THREADS", {1, 1024})) o.workers = static_cast<std::size_t>(*n);
  o.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  return o;
}

Runtime::Runtime(const Options& options)
    // Never the hint 1: that promises Asio one thread, which then keeps what
    // a handler posts to itself until the handler returns, and a worker that
    // blocks in place (block_in_place) hands the context to a stand-in thread.
    : io_(static_cast<int>(std::max<std::size_t>(options.workers, 2))),
      keep_running_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking) {}

std::expected<std::unique_ptr<Runtime>, Error> Runtime::build(Options options) {
  std::unique_ptr<Runtime> rt(new Runtime(options));
  try {
    rt->threads_.reserve(options.workers);
    for (std::size_t i = 0; i < options.workers; ++i) {
      rt->threads_.push_back(options.start_thread([r = rt.get()] { r->worker_main(); }));
    }
  } catch (const std::system_error& e) {
    return std::unexpected(Error::build_failed(os_error_text(e.code().value())));
  } catch (const std::exception& e) {
    return std::unexpected(Error::build_failed(e.what()));
  }
  return rt;
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::worker_main() {
  begin_runtime_thread(ThreadRole::worker);
  // A handler that throws must not take a worker with it.
  while (!io_.stopped()) {
    try {
      io_.run();
    } catch (...) {
    }
  }
}

namespace {

using GlobalSlot = RetryingSlot<Runtime, Error>;

constinit std::atomic<GlobalSlot*> g_slot{nullptr};
constinit std::atomic<int> g_drives{0};
int g_drives_at_fork = 0;            // written by the forking thread only
// Why the runtime is refused in this process, if it is: 0 not, else
// kOtherThreadInside or kOwnThreadForked (see mark_forked_mid_call).
constexpr int kOtherThreadInside = 1;
constexpr int kOwnThreadForked = 2;
constinit std::atomic<int> g_forked_mid_call{0};
constinit std::atomic<unsigned long> g_forks{0};

GlobalSlot* current_slot() {
  GlobalSlot* s = g_slot.load(std::memory_order_acquire);
  if (s) return s;
  auto* made = new GlobalSlot;
  if (g_slot.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return made;
  delete made;
  return s;
}

void before_fork() noexcept {
  g_drives_at_fork = g_drives.load() - (thread_role() == ThreadRole::driving ? 1 : 0);
}

void in_child() noexcept {
  // The old slot (and the runtime in it) is left as it is: leaked on purpose.
  g_slot.store(new GlobalSlot, std::memory_order_release);
  g_drives.store(thread_role() == ThreadRole::driving ? 1 : 0);
  if (g_drives_at_fork > 0) g_forked_mid_call.store(kOtherThreadInside);
  g_forks.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_fork_handlers = pthread_atfork(before_fork, nullptr, in_child);

}  // namespace

std::expected<Runtime*, Error> global_runtime() {
  switch (g_forked_mid_call.load(std::memory_order_relaxed)) {
    case 0:
      break;
    case kOwnThreadForked:
      return std::unexpected(Error{ErrorCode::forked,
                                   "this process was forked by the thread of a call of the asynchronous runtime "
                                   "while it was inside that call (a signal handler or a callback that ran during "
                                   "the call forked); the runtime cannot be used in the forked process"});
    default:
      return std::unexpected(Error::forked());
  }
  return current_slot()->get([] { return Runtime::build(Runtime::default_options()); });
}

void enter_drive() noexcept { g_drives.fetch_add(1, std::memory_order_relaxed); }
void leave_drive() noexcept { g_drives.fetch_sub(1, std::memory_order_relaxed); }

unsigned long fork_count() noexcept { return g_forks.load(std::memory_order_relaxed); }

void mark_forked_mid_call() noexcept {
  // Another thread that was inside a call at the fork, if one was, stays the
  // reason given.
  int none = 0;
  g_forked_mid_call.compare_exchange_strong(none, kOwnThreadForked);
}

}  // namespace qel::rt::detail
