#pragma once
// Warnings that GCC 12 gives on correct code, silenced for the source file
// that includes this header. Include it from .cpp files only (a diagnostic
// pragma lasts to the end of the file that includes it), with the other
// includes or before them when the warning falls in code inlined from them.
//
// -Wmismatched-new-delete: after inlining, GCC 12 pairs the operator delete of
//   an Asio awaitable's coroutine frame with the global operator new, though
//   the frame's own operator new allocated it.
// -Wmaybe-uninitialized: GCC 12 reports the variant inside json::Value
//   temporaries as "may be used uninitialized" in code it inlined from
//   <variant>; every Value is initialised.
// -Warray-bounds: GCC 12 likewise reads a Value's map header as out of the
//   bounds of a Value array that holds the alternative read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
