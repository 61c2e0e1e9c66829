#pragma once
// A small client of the freedesktop Secret Service over D-Bus (libdbus).
//
// An entry is the item of the user's keyring whose attributes hold
// service = <service> and key = <key>, the same pair `secret-tool` reads and
// writes:  secret-tool lookup service S key K. New items go into the default
// collection, labelled "qel: S / K"; an existing item keeps its collection,
// label and extra attributes when its value is replaced.
//
// Behaviour on the bus:
//   - each operation makes its own private connection to the session bus
//     (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; never an
//     X11 autolaunch) and closes it at the end; a vanished bus never ends
//     the process;
//   - every call, the bus's Hello included, waits at most kCallTimeout;
//   - the secret travels encrypted (dh-ietf1024-sha256-aes128-cbc-pkcs7)
//     where the service offers that, else in a "plain" session over the
//     local bus socket;
//   - every size that goes into a message is checked against libdbus's
//     limits before the message is built (libdbus aborts the process on an
//     array or a message over its limit): a value is at most
//     kMaxValueBytes, service and key together at most kMaxAttributeBytes,
//     and a whole message at most DBUS_MAXIMUM_MESSAGE_LENGTH; more is a
//     failure of kind too_large, with nothing sent;
//   - a write whose reply never comes (time limit, lost connection) is a
//     failure of kind outcome_unknown: the service may have stored it;
//   - nothing is ever unlocked and no prompt is ever shown: a locked
//     collection or item, or an operation the service would only do after a
//     prompt, is a failure of kind no_access.
// The functions block the calling thread for the length of their calls;
// callers release whatever they hold first. Failure texts never hold a
// secret value.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qel::ffi_common::secret_service {

inline constexpr std::chrono::milliseconds kCallTimeout{5000};

// libdbus's limits (dbus-protocol.h), repeated so callers need not include it.
inline constexpr std::size_t kDbusMaxArrayBytes = 67108864;
inline constexpr std::size_t kDbusMaxMessageBytes = 2 * kDbusMaxArrayBytes;
// The value travels as one byte array; in an encrypted session the cipher
// pads it by 1 to 16 bytes, so one byte less than the array limit is the
// most that fits in every session.
inline constexpr std::size_t kMaxValueBytes = kDbusMaxArrayBytes - 1;
// Service and key travel together in one array twice when an item is made
// (in its label and in its attributes, both among its properties), with room
// for the names, the label's words and the array's own framing.
inline constexpr std::size_t kMaxAttributeBytes = kDbusMaxArrayBytes / 2 - 256;

enum class FailureKind {
  platform,           // the bus or the service failed (no bus, no reply, a D-Bus error)
  no_access,          // the store is there but cannot be used now (locked, needs a prompt)
  no_entry,           // no item with these attributes
  bad_encoding,       // the stored value is not UTF-8 text
  invalid_attribute,  // an attribute the bus cannot carry (a NUL character)
  ambiguous,          // several items match
  too_large,          // a value or message over a limit of D-Bus; nothing was sent
  outcome_unknown,    // a write was sent and no answer came: it may have been stored
};

struct Failure {
  FailureKind kind;
  std::string text;
};

class Entry {
 public:
  // Checks the attributes only; nothing is sent yet.
  static std::expected<Entry, Failure> open(std::string_view service, std::string_view key);

  std::expected<std::string, Failure> get_password() const;
  // Replaces the value of an existing item, or creates one.
  std::expected<void, Failure> set_password(std::string_view value) const;
  std::expected<void, Failure> delete_credential() const;

  const std::string& service() const noexcept { return service_; }
  const std::string& key() const noexcept { return key_; }

 private:
  Entry(std::string service, std::string key) : service_(std::move(service)), key_(std::move(key)) {}
  std::string service_;
  std::string key_;
};

}  // namespace qel::ffi_common::secret_service
