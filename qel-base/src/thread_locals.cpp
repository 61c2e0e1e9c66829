#include "qel/base/thread_locals.hpp"

#include <exception>

namespace qel {

namespace {
thread_local volatile int t_uncaught = 0;
}  // namespace

void make_thread_locals() noexcept {
  // std::uncaught_exceptions() makes the exception globals. It is declared
  // pure, so its value is stored (in this library's thread-local data, which
  // that makes too): a call whose value goes unused may be left out.
  t_uncaught = std::uncaught_exceptions();
}

}  // namespace qel
