// The readers of the Secret Service's replies, on replies built here: the
// shapes the service sends are read, other shapes are "unexpected reply",
// a prompt or a foreign key is refused in the client's words.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "secret_replies.hpp"
#include "secret_session_crypto.hpp"

namespace ss = qel::ffi_common::secret_service;

namespace {

struct Unref {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, Unref>;
using Args = std::function<void(DBusMessageIter*)>;

Message reply(const Args& args) {
  Message m(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  DBusMessageIter it;
  dbus_message_iter_init_append(m.get(), &it);
  args(&it);
  return m;
}

void text(DBusMessageIter* it, int type, const char* v) { ASSERT_TRUE(dbus_message_iter_append_basic(it, type, &v)); }

void bytes(DBusMessageIter* it, const std::string& b) {
  DBusMessageIter arr;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &arr);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
  dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()));
  dbus_message_iter_close_container(it, &arr);
}

Args array(int type, std::vector<const char*> items) {
  return [type, items](DBusMessageIter* it) {
    const char sig[2] = {static_cast<char>(type), '\0'};
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, sig, &arr);
    for (const char* s : items) text(&arr, type, s);
    dbus_message_iter_close_container(it, &arr);
  };
}

Args secret(const std::string& iv, const std::string& value) {
  return [iv, value](DBusMessageIter* it) {
    DBusMessageIter st;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    text(&st, DBUS_TYPE_OBJECT_PATH, "/org/freedesktop/secrets/session/s1");
    bytes(&st, iv);
    bytes(&st, value);
    text(&st, DBUS_TYPE_STRING, "text/plain; charset=utf8");
    dbus_message_iter_close_container(it, &st);
  };
}

Args variant(const char* sig, const Args& inner) {
  return [sig, inner](DBusMessageIter* it) {
    DBusMessageIter var;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var);
    inner(&var);
    dbus_message_iter_close_container(it, &var);
  };
}

Args both(const Args& a, const Args& b) {
  return [a, b](DBusMessageIter* it) {
    a(it);
    b(it);
  };
}

Args path(const char* p) {
  return [p](DBusMessageIter* it) { text(it, DBUS_TYPE_OBJECT_PATH, p); };
}

Args boolean(bool v) {
  return [v](DBusMessageIter* it) {
    dbus_bool_t b = v;
    dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &b);
  };
}

const Args kNothing = [](DBusMessageIter*) {};

}  // namespace

TEST(SecretReplies, SearchItems) {
  auto found = ss::read_search_reply(reply(both(array(DBUS_TYPE_OBJECT_PATH, {"/c/1", "/c/2"}),
                                                array(DBUS_TYPE_OBJECT_PATH, {"/d/9"}))).get());
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->unlocked, (std::vector<std::string>{"/c/1", "/c/2"}));
  EXPECT_EQ(found->locked, (std::vector<std::string>{"/d/9"}));
  struct Case {
    const char* name;
    Args args;
  };
  // Empty arrays of strings would otherwise read as "no entry", and a write would then add a second item.
  for (const auto& c : {Case{"arrays of strings", both(array(DBUS_TYPE_STRING, {}), array(DBUS_TYPE_STRING, {}))},
                        Case{"one array", array(DBUS_TYPE_OBJECT_PATH, {"/c/1"})},
                        Case{"nothing", kNothing},
                        Case{"a path", path("/c/1")}}) {
    SCOPED_TRACE(c.name);
    auto r = ss::read_search_reply(reply(c.args).get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ss::FailureKind::platform);
    EXPECT_EQ(r.error().text, "unexpected reply to SearchItems");
  }
}

TEST(SecretReplies, GetSecretInAPlainAndAnEncryptedSession) {
  auto plain = ss::read_secret_reply(reply(secret("", "hunter2")).get(), std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, "hunter2");

  const ss::SessionKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ss::SessionKey other = key;
  other[0] ^= 1;
  const ss::Sealed sealed = ss::seal(key, "hunter2");
  auto opened = ss::read_secret_reply(reply(secret(sealed.iv, sealed.ciphertext)).get(), key);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, "hunter2");

  struct Case {
    const char* name;
    Args args;
    std::optional<ss::SessionKey> key;
    const char* error;
  };
  for (const auto& c : {Case{"another key", secret(sealed.iv, sealed.ciphertext), other,
                             "cannot decrypt the secret from the service"},
                        Case{"IV cut", secret(sealed.iv.substr(0, 8), sealed.ciphertext), key,
                             "cannot decrypt the secret from the service"},
                        Case{"plain value in an encrypted session", secret("", "hunter2"), key,
                             "cannot decrypt the secret from the service"},
                        Case{"no struct", [](DBusMessageIter* it) { bytes(it, "hunter2"); }, std::nullopt,
                             "unexpected reply to GetSecret"},
                        Case{"struct of a string", [](DBusMessageIter* it) {
                               DBusMessageIter st;
                               dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
                               text(&st, DBUS_TYPE_STRING, "hunter2");
                               dbus_message_iter_close_container(it, &st);
                             }, std::nullopt, "unexpected reply to GetSecret"},
                        Case{"nothing", kNothing, key, "unexpected reply to GetSecret"}}) {
    SCOPED_TRACE(c.name);
    auto r = ss::read_secret_reply(reply(c.args).get(), c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ss::FailureKind::platform);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(SecretReplies, OpenSession) {
  ss::DhKeys ours, service;
  auto encrypted = ss::read_encrypted_session_reply(
      reply(both(variant("ay", [&](DBusMessageIter* it) { bytes(it, service.public_bytes()); }), path("/s/1"))).get(),
      ours);
  ASSERT_TRUE(encrypted) << encrypted.error().text;
  EXPECT_EQ(encrypted->path, "/s/1");
  EXPECT_EQ(encrypted->key, service.derive(ours.public_bytes()));

  auto out_of_range = ss::read_encrypted_session_reply(
      reply(both(variant("ay", [](DBusMessageIter* it) { bytes(it, "\x01"); }), path("/s/1"))).get(), ours);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text, "the service's session key is out of range");
  auto no_path = ss::read_encrypted_session_reply(
      reply(variant("ay", [&](DBusMessageIter* it) { bytes(it, service.public_bytes()); })).get(), ours);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().text, "unexpected reply to OpenSession");

  auto plain = ss::read_plain_session_reply(
      reply(both(variant("s", [](DBusMessageIter* it) { text(it, DBUS_TYPE_STRING, ""); }), path("/s/2"))).get());
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->path, "/s/2");
  EXPECT_FALSE(plain->key);
  EXPECT_FALSE(ss::read_plain_session_reply(reply(path("/s/2")).get()));
}

TEST(SecretReplies, AliasLockedAndPrompts) {
  auto alias = ss::read_alias_reply(reply(path("/")).get());
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, "/");
  EXPECT_FALSE(ss::read_alias_reply(reply([](DBusMessageIter* it) { text(it, DBUS_TYPE_STRING, "/"); }).get()));

  EXPECT_EQ(ss::read_locked_reply(reply(variant("b", boolean(true))).get()), true);
  EXPECT_EQ(ss::read_locked_reply(reply(variant("b", boolean(false))).get()), false);
  auto bare = ss::read_locked_reply(reply(boolean(false)).get());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, "unexpected reply to Get");

  EXPECT_TRUE(ss::read_prompt_reply(reply(path("/")).get(), "Delete", false));
  EXPECT_TRUE(ss::read_prompt_reply(reply(both(path("/c/item"), path("/"))).get(), "CreateItem", true));
  auto prompt = ss::read_prompt_reply(reply(both(path("/"), path("/prompt/p1"))).get(), "CreateItem", true);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().kind, ss::FailureKind::no_access);
  EXPECT_EQ(prompt.error().text, "CreateItem needs a prompt");
  auto missing = ss::read_prompt_reply(reply(path("/c/item")).get(), "CreateItem", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "unexpected reply to CreateItem");
}
