#pragma once
// Implementations of the module functions (arguments read inside).
#include "py_error.hpp"

namespace qel::ffi::functions {

PyResult<Ref> register_agent_runner(PyObject* module, PyObject* args, PyObject* kwargs);

// Running a proposal on a fresh engine runtime.
PyResult<Ref> execute(PyObject* module, PyObject* args, PyObject* kwargs);

// Static checks of proposals.
PyResult<Ref> verify(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> simulate(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> optimize(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> equivalent(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> rank_proposals(PyObject* module, PyObject* args, PyObject* kwargs);

// The multi-agent patterns over the Python agent function.
PyResult<Ref> run_swarm(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> run_pipeline(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> run_supervisor(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> run_map_reduce(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> run_vote(PyObject* module, PyObject* args, PyObject* kwargs);

// Scheduled tasks: a new task as JSON, and the stored consolidation task.
PyResult<Ref> create_task(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> run_task(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> run_task_loop(PyObject* module, PyObject* args, PyObject* kwargs);
PyResult<Ref> ensure_dream_task(PyObject* module);

}  // namespace qel::ffi::functions
