#pragma once

// Browser automation: a Chromium child driven over the DevTools protocol,
// the session and page operations on top of it. The session API lives in
// session.hpp.
namespace qel::browser {

// The protocol dialect this client speaks (Chromium's stable DevTools
// protocol, reached through --remote-debugging-pipe).
inline constexpr const char* kProtocolTransport = "pipe";

}  // namespace qel::browser
