#pragma once
// Blocking on the runtime from a blocking-pool thread (see block_on in rt.hpp).
//
// The pool runs no coroutines, so a call there may drive work of its own with
// block_on, as long as it holds nothing that work could wait for. Only the
// maker of the call knows whether it does: a tool function runs under its
// runtime object's execution lock, which a nested run on that object would
// wait for; the run that calls an agent function holds no lock across its
// agents' calls. So block_on there is refused unless the call allows it.
// While a pool thread drives, it does not count against the pool's maximum:
// the work it drives gets pool threads of its own.

namespace qel::rt {

// For the length of the scope, block_on is allowed on this blocking-pool
// thread. Elsewhere it changes nothing: on a worker, or inside block_on, it
// stays refused.
class AllowBlockOn {
 public:
  AllowBlockOn() noexcept;
  ~AllowBlockOn();
  AllowBlockOn(const AllowBlockOn&) = delete;
  AllowBlockOn& operator=(const AllowBlockOn&) = delete;

 private:
  bool saved_;
};

}  // namespace qel::rt
