#pragma once
// What one QelRuntime instance owns.
namespace qel::ffi {

struct RuntimeFields {};

}  // namespace qel::ffi
