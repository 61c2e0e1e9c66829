#pragma once
// The desktop-service methods of QelRuntime: the secret store, permission domains and the
// personal-data integrations (accounts, calendar, contacts, mail, health).
// Their bodies live in qel-ffi-common; these wrappers read the arguments,
// write the JSON answer and raise the failures.
#include "args.hpp"
#include "py_error.hpp"

namespace qel::ffi::entries {

extern const Signature kSecretPut;
extern const Signature kSecretGet;
extern const Signature kSecretDelete;
extern const Signature kSecretStatus;
extern const Signature kSecretAvailable;
extern const Signature kPermissionStatus;
extern const Signature kPermissionRequest;
extern const Signature kPermissionExplain;
extern const Signature kPermissionDomains;
extern const Signature kAccountsList;
extern const Signature kAccountsOpen;
extern const Signature kCalendarList;
extern const Signature kCalendarEvents;
extern const Signature kContactsContainers;
extern const Signature kContactsFind;
extern const Signature kMailAccounts;
extern const Signature kMailInbox;
extern const Signature kMailSend;
extern const Signature kHealthStatus;
extern const Signature kHealthSleep;
extern const Signature kHealthWorkouts;
extern const Signature kHealthActivity;

}  // namespace qel::ffi::entries

namespace qel::ffi::methods {

PyResult<Ref> secret_put(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> secret_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> secret_delete(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> secret_status(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> secret_available(PyObject* self);
PyResult<Ref> permission_status(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> permission_request(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> permission_explain(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> permission_domains(PyObject* self);
PyResult<Ref> accounts_list(PyObject* self);
PyResult<Ref> accounts_open(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> calendar_list(PyObject* self);
PyResult<Ref> calendar_events(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> contacts_containers(PyObject* self);
PyResult<Ref> contacts_find(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> mail_accounts(PyObject* self);
PyResult<Ref> mail_inbox(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> mail_send(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> health_status(PyObject* self);
PyResult<Ref> health_sleep(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> health_workouts(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> health_activity(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace qel::ffi::methods
