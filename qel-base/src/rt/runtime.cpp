#include "rt/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "qel/base/os_error.hpp"
#include "rt/thread_role.hpp"

namespace qel::rt::detail {

namespace {
thread_local ThreadRole t_role = ThreadRole::none;
}  // namespace

ThreadRole thread_role() noexcept { return t_role; }
void set_thread_role(ThreadRole role) noexcept { t_role = role; }

Runtime::Options Runtime::default_options() {
  Options o;
  o.workers = std::max(1u, std::thread::hardware_concurrency());
  // QEL_WORKER_THREADS, a positive number, sets the worker count instead.
  if (const char* env = std::getenv("QEL_WORKER_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n <= 1024) o.workers = n;
  }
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
  set_thread_role(ThreadRole::worker);
  // A handler that throws must not take a worker with it.
  while (!io_.stopped()) {
    try {
      io_.run();
    } catch (...) {
    }
  }
}

std::expected<Runtime*, Error> global_runtime() {
  static RetryingSlot<Runtime, Error> slot;
  return slot.get([] { return Runtime::build(Runtime::default_options()); });
}

}  // namespace qel::rt::detail
