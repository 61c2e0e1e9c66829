#pragma once
// Running a future on the shared runtime from a Python entry.
//
// block_on_without_gil releases the interpreter lock, drives `work` to its end
// on the calling thread (the shared runtime is built on first use; what the
// work spawns runs on its workers), and takes the lock back, with the saved
// lock depth restored and pending releases drained, on every path.
//
// Refused, never deadlocked: called from a thread that already drives the
// runtime (a Python callback on the blocking pool, a worker, a callback inside
// another entry's block_on), it is an internal failure. So is a runtime that
// cannot be built, or an exception that escapes the work; an InternalFailure
// thrown inside the work keeps its own text.
#include <expected>
#include <type_traits>
#include <utility>

#include "qel/base/rt.hpp"
#include "py_error.hpp"

namespace qel::ffi {

namespace detail {

template <class T>
rt::awaitable<std::expected<T, InternalFailure>> contain(rt::awaitable<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return std::expected<void, InternalFailure>{};
    } else {
      co_return co_await std::move(work);
    }
  } catch (const InternalFailure& f) {
    co_return std::unexpected(f);
  }
}

template <class T>
T unwrap(std::expected<std::expected<T, InternalFailure>, rt::Error> out) {
  if (!out) throw InternalFailure(out.error().message);
  if (!*out) throw std::move(*out).error();
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// The caller holds the lock and is inside an entry: drive without it.
template <class T>
T drive(rt::awaitable<T> work) {
  std::expected<std::expected<T, InternalFailure>, rt::Error> out = [&] {
    GilRelease release;
    return rt::block_on(contain(std::move(work)));
  }();
  return unwrap<T>(std::move(out));
}

}  // namespace detail

template <class T>
T block_on_without_gil(rt::awaitable<T> work) {
  return detail::drive(std::move(work));
}

// consolidate's road: drives `work` while keeping the interpreter lock.
template <class T>
T block_on_with_gil(rt::awaitable<T> work) {
  return detail::unwrap<T>(rt::block_on(detail::contain(std::move(work))));
}

}  // namespace qel::ffi
