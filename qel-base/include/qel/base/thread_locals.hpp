#pragma once
// A thread's thread-local data, made while there is room.
//
// glibc makes the thread-local data of a library loaded with dlopen (the
// Python module and everything linked into it, the C++ runtime under it) on
// a thread's first use of it, and ends the process when that allocation
// fails ("cannot allocate memory for thread-local data: ABORT", status 127).
// A thread's first C++ exception needs the C++ runtime's (its exception
// globals), and that exception may be a std::bad_alloc deep inside work that
// ran memory short. A thread that makes both at its start fails such work
// with the exception instead.
namespace qel {

// Makes the calling thread's thread-local data of this library and of the
// C++ runtime exist now.
void make_thread_locals() noexcept;

}  // namespace qel
