// Permission domains and the personal-data integrations. The bodies are short
// probes and fixed answers that keep the interpreter lock; only accounts_open,
// which waits for the desktop's settings program, lets it go meanwhile so that
// other Python threads keep running.
#include "methods_desktop.hpp"

#include <string>

#include "qel/base/json.hpp"
#include "qel/ffi_common/integrations.hpp"
#include "qel/ffi_common/permissions.hpp"
#include "py_ref.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::entries {

namespace {
constexpr const char* kClass = "QelRuntime";
}  // namespace

const Signature kPermissionStatus(kClass, "permission_status", "($self, domain, target_bundle_id=None)", "");
const Signature kPermissionRequest(kClass, "permission_request", "($self, domain, target_bundle_id=None)", "");
const Signature kPermissionExplain(kClass, "permission_explain", "($self, domain, target_bundle_id=None)", "");
const Signature kPermissionDomains(kClass, "permission_domains", "($self)", "");
const Signature kAccountsList(kClass, "accounts_list", "($self)", "");
const Signature kAccountsOpen(kClass, "accounts_open", "($self, account_id=None)", "");
const Signature kCalendarList(kClass, "calendar_list", "($self)", "");
const Signature kCalendarEvents(kClass, "calendar_events", "($self, start_rfc3339, end_rfc3339, calendar_ids=None)",
                                "");
const Signature kContactsContainers(kClass, "contacts_containers", "($self)", "");
const Signature kContactsFind(kClass, "contacts_find", "($self, query, limit=50, container_ids=None)", "");
const Signature kMailAccounts(kClass, "mail_accounts", "($self)", "");
const Signature kMailInbox(kClass, "mail_inbox", "($self, account_ids=None)", "");
const Signature kMailSend(kClass, "mail_send", "($self, send_request_json)", "");
const Signature kHealthStatus(kClass, "health_status", "($self)", "");
const Signature kHealthSleep(kClass, "health_sleep", "($self, start_rfc3339, end_rfc3339)", "");
const Signature kHealthWorkouts(kClass, "health_workouts", "($self, start_rfc3339, end_rfc3339)", "");
const Signature kHealthActivity(kClass, "health_activity", "($self, start_ymd, end_ymd)", "");

}  // namespace qel::ffi::entries

namespace qel::ffi::methods {

namespace {

using ffi_common::IntegrationAnswer;
using ffi_common::IntegrationFailure;

// A list of str for the id lists of the integrations; a str itself is refused
// before the sequence is looked at.
struct IdList {
  using value = std::vector<std::string>;
  static PyResult<value> convert(PyObject* o) {
    if (PyUnicode_Check(o)) return std::unexpected(PyError::type_error("Can't extract `str` to `Vec`"));
    return TextList::convert(o);
  }
};

PyResult<Ref> answer(IntegrationAnswer a) {
  if (a) return to_py_str(json::to_string(*a));
  IntegrationFailure& f = a.error();
  if (f.kind == IntegrationFailure::Kind::bad_argument) return std::unexpected(PyError::value_error(std::move(f.text)));
  return std::unexpected(PyError::runtime_error(std::move(f.text)));
}

PyResult<Ref> answer(std::expected<json::Value, std::string> a) {
  if (a) return to_py_str(json::to_string(*a));
  return std::unexpected(PyError::runtime_error(std::move(a).error()));
}

// A parameter given explicitly as None, by position or keyword. read_args
// counts None as left out; `limit` refuses it like any non-integer.
bool given_as_none(PyObject* args, PyObject* kwargs, Py_ssize_t position, const char* name) {
  if (args != nullptr && PyTuple_GET_SIZE(args) > position) return PyTuple_GET_ITEM(args, position) == Py_None;
  if (kwargs == nullptr) return false;
  PyObject* v = PyDict_GetItemString(kwargs, name);
  return v == Py_None;
}

#define QEL_CHECK_SELF(self)                                                   \
  if (auto fields = extract_runtime_ref(self); !fields) {                      \
    return std::unexpected(std::move(fields).error());                         \
  }

}  // namespace

PyResult<Ref> permission_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Opt<Text>>(entries::kPermissionStatus, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::permissions_status(std::get<0>(*a), std::get<1>(*a)));
}

PyResult<Ref> permission_request(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Opt<Text>>(entries::kPermissionRequest, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  // Nothing to ask on this host: a request is a fresh probe.
  return answer(ffi_common::permissions_status(std::get<0>(*a), std::get<1>(*a)));
}

PyResult<Ref> permission_explain(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Opt<Text>>(entries::kPermissionExplain, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::permissions_explain(std::get<0>(*a), std::get<1>(*a)));
}

PyResult<Ref> permission_domains(PyObject* self) {
  QEL_CHECK_SELF(self);
  return to_py_str(json::to_string(ffi_common::permissions_domains()));
}

PyResult<Ref> accounts_list(PyObject* self) {
  QEL_CHECK_SELF(self);
  return answer(ffi_common::accounts_list());
}

PyResult<Ref> accounts_open(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Opt<Text>>(entries::kAccountsOpen, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  IntegrationAnswer result = [&] {
    // The settings program runs until the user closes it.
    GilRelease released;
    return ffi_common::accounts_open(std::get<0>(*a));
  }();
  return answer(std::move(result));
}

PyResult<Ref> calendar_list(PyObject* self) {
  QEL_CHECK_SELF(self);
  return answer(ffi_common::calendar_list());
}

PyResult<Ref> calendar_events(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Text, Opt<IdList>>(entries::kCalendarEvents, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [start, end, ids] = *a;
  return answer(ffi_common::calendar_events(start, end, ids.value_or(std::vector<std::string>{})));
}

PyResult<Ref> contacts_containers(PyObject* self) {
  QEL_CHECK_SELF(self);
  return answer(ffi_common::contacts_containers());
}

PyResult<Ref> contacts_find(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  if (given_as_none(args, kwargs, 1, "limit")) {
    // The call's shape and `query` are checked first, `container_ids` after.
    auto a = read_args<Text, Opt<U64>, Opt<Object>>(entries::kContactsFind, args, kwargs);
    if (!a) return std::unexpected(std::move(a).error());
    auto none = U64::convert(Py_None);
    return std::unexpected(detail::name_argument("limit", std::move(none).error()));
  }
  auto a = read_args<Text, Opt<U64>, Opt<IdList>>(entries::kContactsFind, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [query, limit, ids] = *a;
  return answer(ffi_common::contacts_find(query, limit.value_or(50), ids.value_or(std::vector<std::string>{})));
}

PyResult<Ref> mail_accounts(PyObject* self) {
  QEL_CHECK_SELF(self);
  return answer(ffi_common::mail_accounts());
}

PyResult<Ref> mail_inbox(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Opt<IdList>>(entries::kMailInbox, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::mail_inbox(std::get<0>(*a).value_or(std::vector<std::string>{})));
}

PyResult<Ref> mail_send(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text>(entries::kMailSend, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::mail_send(std::get<0>(*a)));
}

PyResult<Ref> health_status(PyObject* self) {
  QEL_CHECK_SELF(self);
  return answer(ffi_common::health_status());
}

PyResult<Ref> health_sleep(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Text>(entries::kHealthSleep, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::health_sleep(std::get<0>(*a), std::get<1>(*a)));
}

PyResult<Ref> health_workouts(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Text>(entries::kHealthWorkouts, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::health_workouts(std::get<0>(*a), std::get<1>(*a)));
}

PyResult<Ref> health_activity(PyObject* self, PyObject* args, PyObject* kwargs) {
  QEL_CHECK_SELF(self);
  auto a = read_args<Text, Text>(entries::kHealthActivity, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return answer(ffi_common::health_activity(std::get<0>(*a), std::get<1>(*a)));
}

}  // namespace qel::ffi::methods
