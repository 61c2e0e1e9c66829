#pragma once
// The readers of the Secret Service's replies. Each takes the reply to one
// call (a method return: an error reply became a failure before) and answers
// what the client goes on with, or the failure "unexpected reply to <method>"
// for a reply of another shape. The bus library has checked the wire format
// (valid paths, UTF-8 strings); the shape, the lengths and the values are the
// service's.
#include <dbus/dbus.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qel/ffi_common/secret_service.hpp"
#include "secret_session_crypto.hpp"

namespace qel::ffi_common::secret_service {

using SessionKey = std::array<unsigned char, 16>;

struct OpenedSession {
  std::string path;
  std::optional<SessionKey> key;  // set in an encrypted session
};

struct FoundItems {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

// Hello (s): the connection's unique name.
std::expected<std::string, Failure> read_hello_reply(DBusMessage* reply);
// OpenSession of the encrypted algorithm (v: ay, o): the session and the key
// derived from the service's public value with ours.
std::expected<OpenedSession, Failure> read_encrypted_session_reply(DBusMessage* reply, const DhKeys& ours);
// OpenSession "plain" (v, o): the session.
std::expected<OpenedSession, Failure> read_plain_session_reply(DBusMessage* reply);
// SearchItems (ao, ao).
std::expected<FoundItems, Failure> read_search_reply(DBusMessage* reply);
// GetSecret ((oayays)): the value, opened with the session's key when it has one.
std::expected<std::string, Failure> read_secret_reply(DBusMessage* reply, const std::optional<SessionKey>& key);
// ReadAlias (o): the collection's path, "/" for none.
std::expected<std::string, Failure> read_alias_reply(DBusMessage* reply);
// Properties.Get of "Locked" (v: b).
std::expected<bool, Failure> read_locked_reply(DBusMessage* reply);
// CreateItem (o, o) with `after_item`, Delete (o): a failure of kind
// no_access when the service asks for a prompt (a path other than "/").
std::expected<void, Failure> read_prompt_reply(DBusMessage* reply, const char* what, bool after_item);

}  // namespace qel::ffi_common::secret_service
