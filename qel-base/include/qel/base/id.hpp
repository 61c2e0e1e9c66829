#pragma once
// Identifiers made by the system, from the operating system's random source.
//
// If that source cannot be read, these functions throw std::system_error: an
// internal failure, never a made-up identifier.
#include <cstddef>
#include <span>
#include <string>

namespace qel {

// Fills `out` with bytes from the operating system's random source
// (getrandom(2), /dev/urandom where that call does not exist). Thread-safe.
void os_random_bytes(std::span<unsigned char> out);

// A fresh identifier: 12 lower-case hexadecimal digits, the first six bytes of
// a version-4 UUID (48 random bits), e.g. "3f9a0c41be07".
std::string new_id();

// A fresh version-4 UUID in its hyphenated lower-case form (36 characters),
// e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string uuid_v4();

}  // namespace qel
