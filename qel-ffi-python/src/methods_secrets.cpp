// The secret-store methods of QelRuntime. Each call is a few D-Bus exchanges
// with the desktop's Secret Service, each with its own time limit; the
// interpreter lock is let go while they run, so other Python threads keep
// going. Values are never part of an error text.
#include <string>

#include "qel/base/json.hpp"
#include "qel/ffi_common/secret_store.hpp"
#include "methods_desktop.hpp"
#include "py_ref.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::entries {

namespace {
constexpr const char* kClass = "QelRuntime";
}  // namespace

const Signature kSecretPut(kClass, "secret_put", "($self, key, value, service=None)",
                           "Store a UTF-8 secret. Replaces any existing value at (service, key).");
const Signature kSecretGet(kClass, "secret_get", "($self, key, service=None)",
                           "Read a UTF-8 secret. Raises if not found.");
const Signature kSecretDelete(kClass, "secret_delete", "($self, key, service=None)", "Delete a secret (idempotent).");
const Signature kSecretStatus(kClass, "secret_status", "($self, key, service=None)",
                              "Check if a secret exists without revealing the value.");
const Signature kSecretAvailable(kClass, "secret_available", "($self)",
                                 "Is an OS secret store backend available on this host?");

}  // namespace qel::ffi::entries

namespace qel::ffi::methods {

namespace {

using Answer = std::expected<json::Value, std::string>;

PyResult<Ref> answer(Answer a) {
  if (a) return to_py_str(json::to_string(*a));
  return std::unexpected(PyError::runtime_error(std::move(a).error()));
}

// Runs a store call without the interpreter lock.
template <class F>
auto unlocked(F&& f) {
  GilRelease released;
  return f();
}

// Overwrites a text that held a secret before its memory is given back.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = '\0';
}

}  // namespace

PyResult<Ref> secret_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (auto f = extract_runtime_ref(self); !f) return std::unexpected(std::move(f).error());
  auto a = read_args<Text, Text, Opt<Text>>(entries::kSecretPut, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [key, value, service] = *a;
  Answer r = unlocked([&] { return ffi_common::secret_store_put(service, key, value); });
  wipe(value);
  return answer(std::move(r));
}

PyResult<Ref> secret_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (auto f = extract_runtime_ref(self); !f) return std::unexpected(std::move(f).error());
  auto a = read_args<Text, Opt<Text>>(entries::kSecretGet, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [key, service] = *a;
  Answer r = unlocked([&] { return ffi_common::secret_store_get(service, key); });
  if (!r) return answer(std::move(r));
  std::string text = json::to_string(*r);
  if (json::Value* v = r->get_object() ? &r->get_object()->at("value") : nullptr; v && v->get_string()) {
    wipe(*v->get_string());
  }
  auto out = to_py_str(text);
  wipe(text);
  return out;
}

PyResult<Ref> secret_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (auto f = extract_runtime_ref(self); !f) return std::unexpected(std::move(f).error());
  auto a = read_args<Text, Opt<Text>>(entries::kSecretDelete, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [key, service] = *a;
  return answer(unlocked([&] { return ffi_common::secret_store_delete(service, key); }));
}

PyResult<Ref> secret_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (auto f = extract_runtime_ref(self); !f) return std::unexpected(std::move(f).error());
  auto a = read_args<Text, Opt<Text>>(entries::kSecretStatus, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [key, service] = *a;
  return answer(unlocked([&] { return ffi_common::secret_store_status(service, key); }));
}

PyResult<Ref> secret_available(PyObject* self) {
  if (auto f = extract_runtime_ref(self); !f) return std::unexpected(std::move(f).error());
  json::Value v = unlocked([] { return ffi_common::secret_store_available(); });
  return to_py_str(json::to_string(v));
}

}  // namespace qel::ffi::methods
