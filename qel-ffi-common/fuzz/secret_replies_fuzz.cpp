// Fuzz target: the Secret Service's replies, through every reader the client
// has (Hello, both OpenSession replies, SearchItems, GetSecret with and
// without a session key, ReadAlias, the Locked property, the prompt of
// CreateItem and Delete). The first byte picks how the reply is made from
// the rest:
//   even: the rest is a whole D-Bus message on the wire, read as the bus
//         library reads one that arrives (inputs it refuses end there);
//   odd:  the rest is a list of arguments to append, each a type byte, a
//         length byte and that many bytes of content. Strings and paths are
//         made valid first: the bus library refuses others before a reader
//         sees them. A "sealed secret" argument is a Secret struct whose
//         value the fixed session key of this target sealed.
// Every reader either answers or fails with a text; a sealed secret that
// comes first reads back as the text sealed; a prompt reply passes only with
// the path "/"; a Locked reply passes only as a variant holding a boolean.
#include <dbus/dbus.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secret_replies.hpp"
#include "secret_session_crypto.hpp"

namespace ss = qel::ffi_common::secret_service;

namespace {

struct Unref {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, Unref>;

constexpr ss::SessionKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void ok(dbus_bool_t b) {
  if (!b) std::abort();  // only out of memory
}

// Text the bus carries: UTF-8 without NUL, as the bus library checks it;
// otherwise NUL and non-ASCII bytes become 'x'.
std::string valid_string(std::string_view s) {
  std::string out(s);
  if (out.find('\0') == std::string::npos && dbus_validate_utf8(out.c_str(), nullptr)) return out;
  for (char& c : out) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) c = 'x';
  }
  return out;
}

// An object path: "/" then parts of [A-Za-z0-9_] split where the input has '/'.
std::string valid_path(std::string_view s) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::string out = "/";
  for (unsigned char c : s) {
    if (c == '/') {
      if (out.back() != '/') out += '/';
    } else {
      out += alphabet[c % 63];
    }
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return dbus_validate_path(out.c_str(), nullptr) ? out : std::string("/");
}

void add_string(DBusMessageIter* it, int type, const std::string& s) {
  const char* p = s.c_str();
  ok(dbus_message_iter_append_basic(it, type, &p));
}

void add_bytes(DBusMessageIter* it, std::string_view b) {
  DBusMessageIter arr;
  ok(dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &arr));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
  ok(dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size())));
  ok(dbus_message_iter_close_container(it, &arr));
}

void add_secret(DBusMessageIter* it, const std::string& session, std::string_view iv, std::string_view value) {
  DBusMessageIter st;
  ok(dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st));
  add_string(&st, DBUS_TYPE_OBJECT_PATH, session);
  add_bytes(&st, iv);
  add_bytes(&st, value);
  add_string(&st, DBUS_TYPE_STRING, "text/plain; charset=utf8");
  ok(dbus_message_iter_close_container(it, &st));
}

// Splits content into parts at '\n' (the items of an array).
template <class F>
void each_part(std::string_view content, F f) {
  for (std::size_t start = 0; start <= content.size();) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    f(content.substr(start, end - start));
    start = end + 1;
  }
}

struct Built {
  Message message;
  std::optional<std::string> sealed_first;  // the text of a sealed secret that is the first argument
  std::optional<std::string> paths[2];      // the first two arguments when they are paths
  bool locked_shape = false;                // the first argument is a variant holding a boolean
};

Built build(std::string_view in) {
  Built b{Message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN)), std::nullopt, {}, false};
  if (!b.message) std::abort();
  DBusMessageIter it;
  dbus_message_iter_init_append(b.message.get(), &it);
  for (int arg = 0; in.size() >= 2 && arg < 16; ++arg) {
    const unsigned char type = static_cast<unsigned char>(in[0]);
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
    const std::string_view content = in.substr(2, n);
    in.remove_prefix(2 + n);
    switch (type % 16) {
      case 0: add_string(&it, DBUS_TYPE_STRING, valid_string(content)); break;
      case 1: {
        const std::string p = valid_path(content);
        if (arg < 2) b.paths[arg] = p;
        add_string(&it, DBUS_TYPE_OBJECT_PATH, p);
        break;
      }
      case 2: add_bytes(&it, content); break;
      case 3:
      case 4: {
        const int elem = type % 16 == 3 ? DBUS_TYPE_OBJECT_PATH : DBUS_TYPE_STRING;
        DBusMessageIter arr;
        const char sig[2] = {static_cast<char>(elem), '\0'};
        ok(dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, sig, &arr));
        if (!content.empty()) {
          each_part(content, [&](std::string_view part) {
            add_string(&arr, elem, elem == DBUS_TYPE_OBJECT_PATH ? valid_path(part) : valid_string(part));
          });
        }
        ok(dbus_message_iter_close_container(&it, &arr));
        break;
      }
      case 5:
      case 6:
      case 7:
      case 13: {
        const char* sig = type % 16 == 5 ? "ay" : type % 16 == 6 ? "s" : type % 16 == 7 ? "b" : "o";
        DBusMessageIter var;
        ok(dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, sig, &var));
        if (type % 16 == 5) add_bytes(&var, content);
        if (type % 16 == 6) add_string(&var, DBUS_TYPE_STRING, valid_string(content));
        if (type % 16 == 13) add_string(&var, DBUS_TYPE_OBJECT_PATH, valid_path(content));
        if (type % 16 == 7) {
          dbus_bool_t v = !content.empty() && content[0] % 2;
          ok(dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v));
          if (arg == 0) b.locked_shape = true;
        }
        ok(dbus_message_iter_close_container(&it, &var));
        break;
      }
      case 8: {
        dbus_bool_t v = !content.empty() && content[0] % 2;
        ok(dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v));
        break;
      }
      case 9: {
        // A Secret struct: the first byte of content splits IV and value.
        const std::size_t cut = content.empty() ? 0 : std::min<std::size_t>(content[0] & 0x3f, content.size() - 1);
        const std::string_view rest = content.empty() ? content : content.substr(1);
        add_secret(&it, "/org/freedesktop/secrets/session/s1", rest.substr(0, cut), rest.substr(cut));
        break;
      }
      case 10: {
        const ss::Sealed sealed = ss::seal(kKey, content);
        add_secret(&it, "/org/freedesktop/secrets/session/s1", sealed.iv, sealed.ciphertext);
        if (arg == 0) b.sealed_first = std::string(content);
        break;
      }
      case 11: {
        dbus_uint32_t v = static_cast<dbus_uint32_t>(content.size());
        ok(dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v));
        break;
      }
      case 12: {
        // A struct of other members: (s) or (say).
        DBusMessageIter st;
        ok(dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st));
        add_string(&st, DBUS_TYPE_STRING, valid_string(content));
        if (content.size() % 2) add_bytes(&st, content);
        ok(dbus_message_iter_close_container(&it, &st));
        break;
      }
      case 14: {
        DBusMessageIter dict;
        ok(dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{ss}", &dict));
        each_part(content, [&](std::string_view part) {
          DBusMessageIter entry;
          ok(dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
          add_string(&entry, DBUS_TYPE_STRING, valid_string(part));
          add_string(&entry, DBUS_TYPE_STRING, valid_string(part));
          ok(dbus_message_iter_close_container(&dict, &entry));
        });
        ok(dbus_message_iter_close_container(&it, &dict));
        break;
      }
      default: {
        // A secret sealed with the key but its IV cut or its ciphertext damaged.
        ss::Sealed sealed = ss::seal(kKey, content);
        if (!sealed.ciphertext.empty()) sealed.ciphertext.back() ^= 1;
        add_secret(&it, "/s", sealed.iv.substr(0, content.size() % 17), sealed.ciphertext);
        break;
      }
    }
  }
  return b;
}

void fails_with_text(const ss::Failure& f) {
  if (f.text.empty()) std::abort();
}

template <class T>
void check(const std::expected<T, ss::Failure>& r) {
  if (!r) fails_with_text(r.error());
}

void read_all(DBusMessage* m, const Built* built) {
  static const ss::DhKeys ours;
  check(ss::read_hello_reply(m));
  if (auto s = ss::read_encrypted_session_reply(m, ours)) {
    if (!s->key || (built && built->paths[1] && s->path != *built->paths[1])) std::abort();
  } else {
    fails_with_text(s.error());
  }
  if (auto s = ss::read_plain_session_reply(m)) {
    if (s->key || (built && built->paths[1] && s->path != *built->paths[1])) std::abort();
  } else {
    fails_with_text(s.error());
  }
  check(ss::read_search_reply(m));
  check(ss::read_secret_reply(m, std::nullopt));
  const auto opened = ss::read_secret_reply(m, kKey);
  check(opened);
  if (built && built->sealed_first && (!opened || *opened != *built->sealed_first)) std::abort();
  if (auto a = ss::read_alias_reply(m); a && built && built->paths[0] && *a != *built->paths[0]) std::abort();
  const auto locked = ss::read_locked_reply(m);
  check(locked);
  if (built && locked.has_value() != built->locked_shape) std::abort();
  for (bool after_item : {false, true}) {
    const auto prompt = ss::read_prompt_reply(m, "Delete", after_item);
    check(prompt);
    if (built) {
      const auto& path = built->paths[after_item ? 1 : 0];
      if (path && prompt.has_value() != (*path == "/")) std::abort();
      if (prompt && !path) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    DBusError err;
    dbus_error_init(&err);
    Message m(dbus_message_demarshal(rest.data(), static_cast<int>(rest.size()), &err));
    dbus_error_free(&err);
    if (m) read_all(m.get(), nullptr);
    return 0;
  }
  Built b = build(rest);
  read_all(b.message.get(), &b);
  return 0;
}
