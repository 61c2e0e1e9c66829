#include "qel/ffi_common/secret_service.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/text.hpp"
#include "secret_replies.hpp"
#include "secret_session_crypto.hpp"

namespace qel::ffi_common::secret_service {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kContentType = "text/plain; charset=utf8";

static_assert(kDbusMaxArrayBytes == DBUS_MAXIMUM_ARRAY_LENGTH);
static_assert(kDbusMaxMessageBytes == DBUS_MAXIMUM_MESSAGE_LENGTH);

Failure fail(FailureKind kind, std::string text) { return Failure{kind, std::move(text)}; }

// The byte array a value becomes in an encrypted session: whole cipher
// blocks, with 1 to 16 bytes of padding.
constexpr std::size_t sealed_size(std::size_t n) { return (n / 16 + 1) * 16; }

std::expected<void, Failure> check_value_size(std::size_t n) {
  if (n <= kMaxValueBytes) return {};
  return std::unexpected(fail(FailureKind::too_large,
                              "value too large: " + std::to_string(n) + " bytes; D-Bus carries at most " +
                                  std::to_string(kMaxValueBytes) + " (its array limit of " +
                                  std::to_string(kDbusMaxArrayBytes) + " bytes less the cipher's padding)"));
}

// `payload` counts the strings and arrays of a message's body and header;
// the allowance covers their length words and alignment, the fixed header
// and the short constant strings, with room to spare.
std::expected<void, Failure> check_message_size(std::size_t payload) {
  const std::size_t bound = payload + 1024;
  if (bound <= kDbusMaxMessageBytes) return {};
  return std::unexpected(fail(FailureKind::too_large, "message too large: about " + std::to_string(bound) +
                                                          " bytes; D-Bus carries at most " +
                                                          std::to_string(kDbusMaxMessageBytes) + " in one message"));
}

struct MessageUnref {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection, closed and released at the end of the operation.
struct ConnectionClose {
  void operator()(DBusConnection* c) const noexcept {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

class DBusErrorGuard {
 public:
  DBusErrorGuard() { dbus_error_init(&e_); }
  ~DBusErrorGuard() { dbus_error_free(&e_); }
  DBusErrorGuard(const DBusErrorGuard&) = delete;
  DBusErrorGuard& operator=(const DBusErrorGuard&) = delete;
  DBusError* get() noexcept { return &e_; }
  bool is_set() const noexcept { return dbus_error_is_set(&e_); }
  bool has_name(const char* name) const noexcept { return dbus_error_has_name(&e_, name); }
  std::string text() const {
    std::string t = e_.name ? e_.name : "";
    if (e_.message && *e_.message) t += std::string(t.empty() ? "" : ": ") + e_.message;
    return t;
  }

 private:
  DBusError e_;
};

void ensure_threads() {
  static const bool ready = [] { return dbus_threads_init_default() != 0; }();
  if (!ready) throw std::bad_alloc();
}

std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::string(a);
  // The well-known socket of a systemd user session.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    std::string path = std::string(dir) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      char* escaped = dbus_address_escape_value(path.c_str());
      if (escaped == nullptr) throw std::bad_alloc();
      std::string address = std::string("unix:path=") + escaped;
      dbus_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

int timeout_ms() { return static_cast<int>(kCallTimeout.count()); }

Message new_call(const char* path, const char* iface, const char* method) {
  Message m(dbus_message_new_method_call(kBusName, path, iface, method));
  if (!m) throw std::bad_alloc();
  return m;
}

void check(dbus_bool_t ok) {
  if (!ok) throw std::bad_alloc();
}

void append_string(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  check(dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p));
}

void append_path(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  check(dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p));
}

void append_attributes(DBusMessageIter* it, const std::string& service, const std::string& key) {
  DBusMessageIter dict;
  check(dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &dict));
  for (auto [name, value] : {std::pair<std::string, const std::string*>{"key", &key}, {"service", &service}}) {
    DBusMessageIter entry;
    check(dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    append_string(&entry, name);
    append_string(&entry, *value);
    check(dbus_message_iter_close_container(&dict, &entry));
  }
  check(dbus_message_iter_close_container(it, &dict));
}

void append_bytes(DBusMessageIter* it, std::string_view bytes) {
  // libdbus aborts the process on a longer array; every caller's sizes are
  // checked before the message is begun, so this is the last guard only.
  if (bytes.size() > kDbusMaxArrayBytes) throw std::length_error("D-Bus array over its limit");
  DBusMessageIter arr;
  check(dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &arr));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  check(dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size())));
  check(dbus_message_iter_close_container(it, &arr));
}

// The Secret struct (oayays): session, parameters (the IV of an encrypted
// session), value, content type.
void append_secret(DBusMessageIter* it, const std::string& session, std::string_view parameters,
                   std::string_view value) {
  DBusMessageIter st;
  check(dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st));
  append_path(&st, session);
  append_bytes(&st, parameters);
  append_bytes(&st, value);
  append_string(&st, kContentType);
  check(dbus_message_iter_close_container(it, &st));
}

enum class Effect { none, write, remove };

// A write that was queued and got no answer may still have been carried
// out: the caller is told so, that it knows to look before trusting either.
Failure no_answer(Effect effect, std::string text) {
  switch (effect) {
    case Effect::none: break;
    case Effect::write:
      return fail(FailureKind::outcome_unknown,
                  std::move(text) + "; the outcome is unknown: the store may have taken the value");
    case Effect::remove:
      return fail(FailureKind::outcome_unknown,
                  std::move(text) + "; the outcome is unknown: the store may have deleted the entry");
  }
  return fail(FailureKind::platform, std::move(text));
}

// One exchange with the service, bounded by the call timeout. The bus's
// authentication happens inside this loop too, so a peer that accepts the
// connection and then stays silent cannot hold the caller past the limit.
std::expected<Message, Failure> call(DBusConnection* conn, Message msg, Effect effect = Effect::none) {
  DBusPendingCall* raw = nullptr;
  check(dbus_connection_send_with_reply(conn, msg.get(), &raw, timeout_ms()));
  if (raw == nullptr) return std::unexpected(fail(FailureKind::platform, "the bus connection is closed"));
  std::unique_ptr<DBusPendingCall, void (*)(DBusPendingCall*)> pending(raw, [](DBusPendingCall* p) {
    dbus_pending_call_cancel(p);
    dbus_pending_call_unref(p);
  });
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  while (!dbus_pending_call_get_completed(pending.get())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(no_answer(effect, "no reply within the time limit"));
    if (!dbus_connection_read_write_dispatch(conn, static_cast<int>(left.count()) + 1)) {
      if (dbus_pending_call_get_completed(pending.get())) break;
      return std::unexpected(no_answer(effect, "the bus connection is closed"));
    }
  }
  Message reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply) return std::unexpected(no_answer(effect, "no reply"));
  DBusErrorGuard err;
  if (dbus_set_error_from_message(err.get(), reply.get())) {
    if (err.has_name("org.freedesktop.Secret.Error.IsLocked")) return std::unexpected(fail(FailureKind::no_access, err.text()));
    // libdbus's own answer to a call whose time ran out or whose
    // connection went away: no word from the service.
    if (err.has_name(DBUS_ERROR_NO_REPLY) || err.has_name(DBUS_ERROR_DISCONNECTED)) {
      return std::unexpected(no_answer(effect, err.text()));
    }
    return std::unexpected(fail(FailureKind::platform, err.text()));
  }
  return reply;
}

Failure bad_reply(const char* what) {
  return fail(FailureKind::platform, std::string("unexpected reply to ") + what);
}

// Reads the next argument as an object path or string.
std::optional<std::string> read_text(DBusMessageIter* it, int type) {
  if (dbus_message_iter_get_arg_type(it) != type) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  return std::string(s ? s : "");
}

std::optional<std::vector<std::string>> read_paths(DBusMessageIter* it) {
  // An empty array of another type is no list of items either.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(it) != DBUS_TYPE_OBJECT_PATH) {
    return std::nullopt;
  }
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  std::vector<std::string> out;
  while (dbus_message_iter_get_arg_type(&arr) != DBUS_TYPE_INVALID) {
    auto p = read_text(&arr, DBUS_TYPE_OBJECT_PATH);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
    dbus_message_iter_next(&arr);
  }
  return out;
}

std::optional<std::string> read_bytes(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(it) != DBUS_TYPE_BYTE) {
    return std::nullopt;
  }
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  const unsigned char* p = nullptr;
  int n = 0;
  dbus_message_iter_get_fixed_array(&arr, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// One operation's view of the service: a private bus connection and a plain
// session on it.
class Service {
 public:
  static std::expected<Service, Failure> connect() {
    ensure_threads();
    auto address = session_bus_address();
    if (!address) return std::unexpected(fail(FailureKind::platform, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
    DBusErrorGuard err;
    DBusConnection* raw = dbus_connection_open_private(address->c_str(), err.get());
    if (raw == nullptr) return std::unexpected(fail(FailureKind::platform, err.text()));
    Connection conn(raw);
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    // The bus's Hello, sent by hand so that it has the same time limit as
    // every other call (dbus_bus_register waits the library's default).
    Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    if (!hello) throw std::bad_alloc();
    auto reply = call(raw, std::move(hello));
    if (!reply) return std::unexpected(std::move(reply).error());
    auto name = read_hello_reply(reply->get());
    if (!name) return std::unexpected(std::move(name).error());
    check(dbus_bus_set_unique_name(raw, name->c_str()));

    Service s(std::move(conn));
    if (auto ok = s.open_session(); !ok) return std::unexpected(std::move(ok).error());
    return s;
  }

  // Items matching the attributes: (unlocked, locked).
  std::expected<std::pair<std::vector<std::string>, std::vector<std::string>>, Failure> search(
      const std::string& service, const std::string& key) {
    Message m = new_call(kServicePath, kServiceIface, "SearchItems");
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_attributes(&it, service, key);
    auto reply = call(conn_.get(), std::move(m));
    if (!reply) return std::unexpected(std::move(reply).error());
    auto found = read_search_reply(reply->get());
    if (!found) return std::unexpected(std::move(found).error());
    return std::pair{std::move(found->unlocked), std::move(found->locked)};
  }

  // The single usable item of (service, key).
  std::expected<std::string, Failure> find_one(const std::string& service, const std::string& key) {
    auto found = search(service, key);
    if (!found) return std::unexpected(std::move(found).error());
    auto& [unlocked, locked] = *found;
    if (!locked.empty()) {
      // Unlocking would ask the user; a locked entry is out of reach.
      return std::unexpected(fail(FailureKind::no_access, "collection is locked"));
    }
    if (unlocked.empty()) {
      // A locked collection may hold the entry out of sight: absence cannot
      // be told until it is unlocked.
      auto collection = read_default_alias();
      if (!collection) return std::unexpected(std::move(collection).error());
      if (*collection != "/") {
        auto is = is_locked(*collection);
        if (!is) return std::unexpected(std::move(is).error());
        if (*is) return std::unexpected(fail(FailureKind::no_access, "collection is locked"));
      }
      return std::unexpected(fail(FailureKind::no_entry, "no matching entry"));
    }
    if (unlocked.size() > 1) {
      return std::unexpected(
          fail(FailureKind::ambiguous, "found " + std::to_string(unlocked.size()) + " matching entries"));
    }
    return std::move(unlocked.front());
  }

  std::expected<std::string, Failure> get_secret(const std::string& item) {
    Message m = new_call(item.c_str(), kItemIface, "GetSecret");
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_path(&it, session_);
    auto reply = call(conn_.get(), std::move(m));
    if (!reply) return std::unexpected(std::move(reply).error());
    return read_secret_reply(reply->get(), key_);
  }

  std::expected<void, Failure> set_secret(const std::string& item, std::string_view value) {
    if (auto ok = check_message_size(item.size() + session_.size() + sealed_size(value.size())); !ok) return ok;
    Message m = new_call(item.c_str(), kItemIface, "SetSecret");
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_sealed(&it, value);
    auto reply = call(conn_.get(), std::move(m), Effect::write);
    if (!reply) return std::unexpected(std::move(reply).error());
    return {};
  }

  std::expected<void, Failure> create_item(const std::string& service, const std::string& key,
                                           std::string_view value) {
    auto collection = default_collection();
    if (!collection) return std::unexpected(std::move(collection).error());
    auto locked = is_locked(*collection);
    if (!locked) return std::unexpected(std::move(locked).error());
    if (*locked) return std::unexpected(fail(FailureKind::no_access, "collection is locked"));
    // The label and the attributes each carry service and key.
    if (auto ok = check_message_size(collection->size() + session_.size() + 2 * (service.size() + key.size()) +
                                     sealed_size(value.size()));
        !ok) {
      return ok;
    }

    Message m = new_call(collection->c_str(), kCollectionIface, "CreateItem");
    DBusMessageIter it, props;
    dbus_message_iter_init_append(m.get(), &it);
    check(dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props));
    {
      DBusMessageIter entry, var;
      check(dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
      append_string(&entry, "org.freedesktop.Secret.Item.Label");
      check(dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var));
      append_string(&var, "qel: " + service + " / " + key);
      check(dbus_message_iter_close_container(&entry, &var));
      check(dbus_message_iter_close_container(&props, &entry));
    }
    {
      DBusMessageIter entry, var;
      check(dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
      append_string(&entry, "org.freedesktop.Secret.Item.Attributes");
      check(dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &var));
      append_attributes(&var, service, key);
      check(dbus_message_iter_close_container(&entry, &var));
      check(dbus_message_iter_close_container(&props, &entry));
    }
    check(dbus_message_iter_close_container(&it, &props));
    append_sealed(&it, value);
    dbus_bool_t replace = TRUE;
    check(dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace));
    auto reply = call(conn_.get(), std::move(m), Effect::write);
    if (!reply) return std::unexpected(std::move(reply).error());
    return read_prompt_reply(reply->get(), "CreateItem", true);
  }

  std::expected<void, Failure> delete_item(const std::string& item) {
    auto reply = call(conn_.get(), new_call(item.c_str(), kItemIface, "Delete"), Effect::remove);
    if (!reply) return std::unexpected(std::move(reply).error());
    return read_prompt_reply(reply->get(), "Delete", false);
  }

 private:
  explicit Service(Connection conn) : conn_(std::move(conn)) {}

  // An encrypted session where the service offers one, else a plain one.
  std::expected<void, Failure> open_session() {
    DhKeys dh;
    Message m = new_call(kServicePath, kServiceIface, "OpenSession");
    DBusMessageIter it, var;
    dbus_message_iter_init_append(m.get(), &it);
    append_string(&it, std::string(kDhAlgorithm));
    check(dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ay", &var));
    append_bytes(&var, dh.public_bytes());
    check(dbus_message_iter_close_container(&it, &var));
    auto reply = call(conn_.get(), std::move(m));
    if (!reply) {
      if (reply.error().text.starts_with(DBUS_ERROR_NOT_SUPPORTED)) return open_plain_session();
      return std::unexpected(std::move(reply).error());
    }
    auto opened = read_encrypted_session_reply(reply->get(), dh);
    if (!opened) return std::unexpected(std::move(opened).error());
    key_ = opened->key;
    session_ = std::move(opened->path);
    return {};
  }

  std::expected<void, Failure> open_plain_session() {
    Message m = new_call(kServicePath, kServiceIface, "OpenSession");
    DBusMessageIter it, var;
    dbus_message_iter_init_append(m.get(), &it);
    append_string(&it, "plain");
    check(dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &var));
    append_string(&var, "");
    check(dbus_message_iter_close_container(&it, &var));
    auto reply = call(conn_.get(), std::move(m));
    if (!reply) return std::unexpected(std::move(reply).error());
    auto opened = read_plain_session_reply(reply->get());
    if (!opened) return std::unexpected(std::move(opened).error());
    session_ = std::move(opened->path);
    return {};
  }

  void append_sealed(DBusMessageIter* it, std::string_view value) {
    if (!key_) return append_secret(it, session_, {}, value);
    Sealed sealed = seal(*key_, value);
    append_secret(it, session_, sealed.iv, sealed.ciphertext);
  }

  std::expected<std::string, Failure> default_collection() {
    auto path = read_default_alias();
    if (!path) return path;
    // Creating a collection would ask the user for a password.
    if (*path == "/") return std::unexpected(fail(FailureKind::no_access, "no default collection"));
    return path;
  }

  // The default collection's path, "/" when there is none.
  std::expected<std::string, Failure> read_default_alias() {
    Message m = new_call(kServicePath, kServiceIface, "ReadAlias");
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_string(&it, "default");
    auto reply = call(conn_.get(), std::move(m));
    if (!reply) return std::unexpected(std::move(reply).error());
    return read_alias_reply(reply->get());
  }

  std::expected<bool, Failure> is_locked(const std::string& collection) {
    Message m = new_call(collection.c_str(), kPropertiesIface, "Get");
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_string(&it, kCollectionIface);
    append_string(&it, "Locked");
    auto reply = call(conn_.get(), std::move(m));
    if (!reply) return std::unexpected(std::move(reply).error());
    return read_locked_reply(reply->get());
  }

  Connection conn_;
  std::string session_;
  std::optional<std::array<unsigned char, 16>> key_;  // set in an encrypted session
};

std::expected<void, Failure> check_attribute(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(
        fail(FailureKind::invalid_attribute, "invalid attribute " + std::string(name) + ": contains a NUL character"));
  }
  if (!text::is_valid_utf8(value)) {
    return std::unexpected(
        fail(FailureKind::invalid_attribute, "invalid attribute " + std::string(name) + ": not UTF-8"));
  }
  return {};
}

}  // namespace

std::expected<std::string, Failure> read_hello_reply(DBusMessage* reply) {
  DBusMessageIter it;
  dbus_message_iter_init(reply, &it);
  auto name = read_text(&it, DBUS_TYPE_STRING);
  if (!name) return std::unexpected(bad_reply("Hello"));
  return std::move(*name);
}

std::expected<OpenedSession, Failure> read_encrypted_session_reply(DBusMessage* reply, const DhKeys& ours) {
  DBusMessageIter it, var;
  dbus_message_iter_init(reply, &it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::unexpected(bad_reply("OpenSession"));
  dbus_message_iter_recurse(&it, &var);
  auto peer = read_bytes(&var);
  dbus_message_iter_next(&it);
  auto path = read_text(&it, DBUS_TYPE_OBJECT_PATH);
  if (!peer || !path) return std::unexpected(bad_reply("OpenSession"));
  auto key = ours.derive(*peer);
  if (!key) return std::unexpected(fail(FailureKind::platform, "the service's session key is out of range"));
  return OpenedSession{std::move(*path), *key};
}

std::expected<OpenedSession, Failure> read_plain_session_reply(DBusMessage* reply) {
  DBusMessageIter it;
  dbus_message_iter_init(reply, &it);
  dbus_message_iter_next(&it);  // the algorithm's output: nothing for plain
  auto path = read_text(&it, DBUS_TYPE_OBJECT_PATH);
  if (!path) return std::unexpected(bad_reply("OpenSession"));
  return OpenedSession{std::move(*path), std::nullopt};
}

std::expected<FoundItems, Failure> read_search_reply(DBusMessage* reply) {
  DBusMessageIter it;
  dbus_message_iter_init(reply, &it);
  auto unlocked = read_paths(&it);
  dbus_message_iter_next(&it);
  auto locked = unlocked ? read_paths(&it) : std::nullopt;
  if (!unlocked || !locked) return std::unexpected(bad_reply("SearchItems"));
  return FoundItems{std::move(*unlocked), std::move(*locked)};
}

std::expected<std::string, Failure> read_secret_reply(DBusMessage* reply, const std::optional<SessionKey>& key) {
  DBusMessageIter it;
  dbus_message_iter_init(reply, &it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::unexpected(bad_reply("GetSecret"));
  DBusMessageIter st;
  dbus_message_iter_recurse(&it, &st);
  dbus_message_iter_next(&st);  // session
  auto parameters = read_bytes(&st);
  dbus_message_iter_next(&st);
  auto value = parameters ? read_bytes(&st) : std::nullopt;
  if (!value) return std::unexpected(bad_reply("GetSecret"));
  if (!key) return std::move(*value);
  auto plain = open_sealed(*key, *parameters, *value);
  if (!plain) return std::unexpected(fail(FailureKind::platform, "cannot decrypt the secret from the service"));
  return std::move(*plain);
}

std::expected<std::string, Failure> read_alias_reply(DBusMessage* reply) {
  DBusMessageIter it;
  dbus_message_iter_init(reply, &it);
  auto path = read_text(&it, DBUS_TYPE_OBJECT_PATH);
  if (!path) return std::unexpected(bad_reply("ReadAlias"));
  return std::move(*path);
}

std::expected<bool, Failure> read_locked_reply(DBusMessage* reply) {
  DBusMessageIter it, var;
  dbus_message_iter_init(reply, &it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::unexpected(bad_reply("Get"));
  dbus_message_iter_recurse(&it, &var);
  if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_BOOLEAN) return std::unexpected(bad_reply("Get"));
  dbus_bool_t locked = FALSE;
  dbus_message_iter_get_basic(&var, &locked);
  return locked != FALSE;
}

// A prompt is the service asking the user; it is never run.
std::expected<void, Failure> read_prompt_reply(DBusMessage* reply, const char* what, bool after_item) {
  DBusMessageIter it;
  dbus_message_iter_init(reply, &it);
  if (after_item) dbus_message_iter_next(&it);
  auto prompt = read_text(&it, DBUS_TYPE_OBJECT_PATH);
  if (!prompt) return std::unexpected(bad_reply(what));
  if (*prompt != "/") return std::unexpected(fail(FailureKind::no_access, std::string(what) + " needs a prompt"));
  return {};
}

std::expected<Entry, Failure> Entry::open(std::string_view service, std::string_view key) {
  if (auto ok = check_attribute("service", service); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = check_attribute("key", key); !ok) return std::unexpected(std::move(ok).error());
  // A new item's properties carry both twice in one array.
  if (service.size() + key.size() > kMaxAttributeBytes) {
    return std::unexpected(fail(FailureKind::invalid_attribute,
                                "attributes too long: service and key are " +
                                    std::to_string(service.size() + key.size()) + " bytes together; at most " +
                                    std::to_string(kMaxAttributeBytes) + " fit the D-Bus array (" +
                                    std::to_string(kDbusMaxArrayBytes) + " bytes) that carries them twice"));
  }
  return Entry(std::string(service), std::string(key));
}

std::expected<std::string, Failure> Entry::get_password() const {
  auto s = Service::connect();
  if (!s) return std::unexpected(std::move(s).error());
  auto item = s->find_one(service_, key_);
  if (!item) return std::unexpected(std::move(item).error());
  auto value = s->get_secret(*item);
  if (!value) return std::unexpected(std::move(value).error());
  if (!text::is_valid_utf8(*value)) return std::unexpected(fail(FailureKind::bad_encoding, "value encoding"));
  return value;
}

std::expected<void, Failure> Entry::set_password(std::string_view value) const {
  // Refused before anything is sent.
  if (auto ok = check_value_size(value.size()); !ok) return ok;
  if (auto ok = check_message_size(2 * (service_.size() + key_.size()) + sealed_size(value.size())); !ok) return ok;
  auto s = Service::connect();
  if (!s) return std::unexpected(std::move(s).error());
  auto item = s->find_one(service_, key_);
  if (item) return s->set_secret(*item, value);
  if (item.error().kind != FailureKind::no_entry) return std::unexpected(std::move(item).error());
  return s->create_item(service_, key_, value);
}

std::expected<void, Failure> Entry::delete_credential() const {
  auto s = Service::connect();
  if (!s) return std::unexpected(std::move(s).error());
  auto item = s->find_one(service_, key_);
  if (!item) return std::unexpected(std::move(item).error());
  return s->delete_item(*item);
}

}  // namespace qel::ffi_common::secret_service
