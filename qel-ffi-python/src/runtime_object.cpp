#include "runtime_object.hpp"

#include <cxxabi.h>

#include <vector>

#include <fmt/format.h>

#include "args.hpp"
#include "entries.hpp"
#include "methods.hpp"
#include "methods_browser.hpp"
#include "methods_desktop.hpp"
#include "py_tool_executor.hpp"
#include "runtime_fields.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace {

#define QEL_ARGS(sig, impl) args_method_def(entries::sig, &args_trampoline<impl>)
#define QEL_NOARGS(sig, impl) noargs_method_def(entries::sig, &noargs_trampoline<impl>)

// The class's methods, in the order Python lists them. A method joins the
// table once the part of the system it drives is built.
PyMethodDef* method_table() {
  static std::vector<PyMethodDef>* table = [] {
    auto* t = new std::vector<PyMethodDef>{
        QEL_NOARGS(kRegisterAgentBasics, methods::register_agent_basics),
        QEL_ARGS(kStateSet, methods::state_set),
        QEL_ARGS(kStateGet, methods::state_get),
        QEL_ARGS(kStateExists, methods::state_exists),
        QEL_NOARGS(kStateSnapshot, methods::state_snapshot),
        QEL_NOARGS(kStateKeys, methods::state_keys),
        QEL_ARGS(kAddFact, methods::add_fact),
        QEL_ARGS(kQueryFacts, methods::query_facts),
        QEL_NOARGS(kFactCount, methods::fact_count),
        QEL_ARGS(kBuildContext, methods::build_context),
        QEL_ARGS(kBuildContextFast, methods::build_context_fast),
        QEL_ARGS(kRegisterTool, methods::register_tool),
        QEL_ARGS(kRegisterPolicy, methods::register_policy),
        QEL_ARGS(kSetReplanConfig, methods::set_replan_config),
        QEL_NOARGS(kEventCount, methods::event_count),
        QEL_ARGS(kSecretPut, methods::secret_put),
        QEL_ARGS(kSecretGet, methods::secret_get),
        QEL_ARGS(kSecretDelete, methods::secret_delete),
        QEL_ARGS(kSecretStatus, methods::secret_status),
        QEL_NOARGS(kSecretAvailable, methods::secret_available),
        QEL_ARGS(kPermissionStatus, methods::permission_status),
        QEL_ARGS(kPermissionRequest, methods::permission_request),
        QEL_ARGS(kPermissionExplain, methods::permission_explain),
        QEL_NOARGS(kPermissionDomains, methods::permission_domains),
        QEL_NOARGS(kAccountsList, methods::accounts_list),
        QEL_ARGS(kAccountsOpen, methods::accounts_open),
        QEL_NOARGS(kCalendarList, methods::calendar_list),
        QEL_ARGS(kCalendarEvents, methods::calendar_events),
        QEL_NOARGS(kContactsContainers, methods::contacts_containers),
        QEL_ARGS(kContactsFind, methods::contacts_find),
        QEL_NOARGS(kMailAccounts, methods::mail_accounts),
        QEL_ARGS(kMailInbox, methods::mail_inbox),
        QEL_ARGS(kMailSend, methods::mail_send),
        QEL_NOARGS(kHealthStatus, methods::health_status),
        QEL_ARGS(kHealthSleep, methods::health_sleep),
        QEL_ARGS(kHealthWorkouts, methods::health_workouts),
        QEL_ARGS(kHealthActivity, methods::health_activity),
        QEL_NOARGS(kBrowserClose, methods::browser_close),
        QEL_ARGS(kBrowserRun, methods::browser_run),
        QEL_ARGS(kVerifyProposal, methods::verify_proposal),
        QEL_ARGS(kExecuteProposal, methods::execute_proposal),
        QEL_ARGS(kInferStream, methods::infer_stream),
        QEL_ARGS(kIngestSkill, methods::ingest_skill),
        QEL_ARGS(kFindSkill, methods::find_skill),
        QEL_ARGS(kReportOutcome, methods::report_outcome),
        QEL_ARGS(kPersistMemory, methods::persist_memory),
        QEL_ARGS(kLoadMemory, methods::load_memory),
        QEL_NOARGS(kConsolidate, methods::consolidate),
        QEL_ARGS(kInfer, methods::infer),
        QEL_ARGS(kInferTracked, methods::infer_tracked),
        QEL_ARGS(kInferWithContext, methods::infer_with_context),
        QEL_ARGS(kInferWithContextTracked, methods::infer_with_context_tracked),
        QEL_ARGS(kEmbed, methods::embed),
        QEL_ARGS(kRerank, methods::rerank),
        QEL_ARGS(kClassify, methods::classify),
        QEL_NOARGS(kPrepareSpeechRuntime, methods::prepare_speech_runtime),
        QEL_ARGS(kTranscribe, methods::transcribe),
        QEL_ARGS(kSynthesize, methods::synthesize),
        QEL_ARGS(kDistillSkills, methods::distill_skills),
        QEL_ARGS(kIngestDistilledSkills, methods::ingest_distilled_skills),
        QEL_ARGS(kListSkills, methods::list_skills),
        QEL_ARGS(kDomainsNeedingEvolution, methods::domains_needing_evolution),
        QEL_ARGS(kRepairSkill, methods::repair_skill),
        QEL_ARGS(kEvolveSkills, methods::evolve_skills),
        QEL_NOARGS(kListModels, methods::list_models),
        QEL_ARGS(kPullModel, methods::pull_model),
        QEL_ARGS(kRemoveModel, methods::remove_model),
        QEL_NOARGS(kListModelsUnified, methods::list_models_unified),
        QEL_ARGS(kRegisterModel, methods::register_model),
        QEL_ARGS(kRouteModel, methods::route_model),
        QEL_NOARGS(kModelStats, methods::model_stats),
    };
    t->push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table->data();
}

#undef QEL_ARGS
#undef QEL_NOARGS

PyResult<Ref> construct(PyObject* cls_obj, PyObject* args, PyObject* kwargs) {
  auto* cls = reinterpret_cast<PyTypeObject*>(cls_obj);
  if (auto a = read_args<>(entries::kNew, args, kwargs); !a) return std::unexpected(std::move(a).error());
  std::unique_ptr<RuntimeFields, void (*)(RuntimeFields*)> fields(new RuntimeFields, release_fields);
  allocfunc alloc = cls->tp_alloc ? cls->tp_alloc : PyType_GenericAlloc;
  PyObject* self = alloc(cls, 0);
  if (self == nullptr) return std::unexpected(PyError::fetch());  // fields are destroyed here
  reinterpret_cast<QelRuntimeObject*>(self)->fields = fields.release();
  return Ref::steal(self);
}

PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return args_trampoline<construct>(reinterpret_cast<PyObject*>(cls), args, kwargs);
}

// The Python objects an instance holds, for the garbage collector: the tool
// function of its last execute_proposal stays installed in its engine
// runtime's executor slot until the next run replaces it, so a tool function
// that refers to its runtime makes a cycle. Only what the instance alone holds
// is reported: while a run, an abandoned call or another thread shares any
// link of the chain (or holds the slot's lock), nothing is reported and the
// collector keeps the instance for this round.
engine::MutexLocked<std::shared_ptr<engine::ToolExecutor>>* sole_executor_slot(PyObject* self) {
  RuntimeFields* fields = reinterpret_cast<QelRuntimeObject*>(self)->fields;
  if (fields == nullptr || !fields->runtime || fields->runtime.use_count() != 1) return nullptr;
  return &fields->runtime->executor;
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));  // instances of a heap type hold their type
  try {
    auto* slot = sole_executor_slot(self);
    if (slot == nullptr) return 0;
    auto held = slot->try_lock();
    if (!held || !**held || (**held).use_count() != 1) return 0;
    if (const auto* py = dynamic_cast<const PyToolExecutor*>((**held).get())) return py->traverse(visit, arg);
  } catch (...) {
    // Nothing reported: the instance is kept this round.
  }
  return 0;
}

// Breaks the cycle: drops the installed executor (the next execute_proposal
// installs its own). Runs with the interpreter lock held, so the tool
// function is released here and now; that may run Python code, so the forced
// unwind of shutdown passes (see py_ref.hpp).
int tp_clear(PyObject* self) {
  try {
    auto* slot = sole_executor_slot(self);
    if (slot == nullptr) return 0;
    std::shared_ptr<engine::ToolExecutor> dropped;
    if (auto held = slot->try_lock()) {
      dropped = std::exchange(**held, nullptr);
      held->unlock();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return 0;
}

void destroy(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* obj = reinterpret_cast<QelRuntimeObject*>(self);
  release_fields(std::exchange(obj->fields, nullptr));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

void tp_dealloc(PyObject* self) { run_dealloc(destroy, self); }

PyObject* create_type() {
  static const std::string doc = "QelRuntime()\n--\n\n";
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
      {Py_tp_methods, method_table()},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  // No Py_TPFLAGS_BASETYPE: Python code cannot subclass it. Tracked by the
  // garbage collector: an instance can hold a tool function that refers back
  // to it (see tp_traverse).
  PyType_Spec spec = {
      "qel_native.QelRuntime",
      static_cast<int>(sizeof(QelRuntimeObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  // The class has a text signature but no docstring: __doc__ is None.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return type;
}

}  // namespace

void release_fields(RuntimeFields* fields) {
  if (fields == nullptr) return;
  fields->runtime.reset();
  delete fields;  // then the memory engine, then the execution lock
}

PyObject* qelruntime_type_object() {
  static PyObject* type = nullptr;  // created with the interpreter lock held: no race
  if (type == nullptr) {
    type = create_type();
    if (type == nullptr) {
      PyErr_Clear();
      throw InternalFailure(fmt::format("failed to create type object for {}", "QelRuntime"));
    }
  }
  return type;
}

PyResult<RuntimeFields*> extract_runtime_ref(PyObject* obj) {
  PyObject* type = qelruntime_type_object();
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return std::unexpected(cannot_convert(obj, "QelRuntime"));
  }
  return reinterpret_cast<QelRuntimeObject*>(obj)->fields;
}

}  // namespace qel::ffi
