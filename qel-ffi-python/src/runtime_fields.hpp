#pragma once
// What one QelRuntime instance owns, built by the constructor before the
// Python object exists. Destruction releases the engine runtime first, then
// the memory engine, then the execution lock (see release_fields).
#include <memory>
#include <mutex>

#include "guarded.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/browser/runner.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/engine/model_engine.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::ffi {

inline constexpr char kForkedInsideMemoryCall[] =
    "this process was forked while another thread was inside a call of the memory engine; "
    "this runtime object's memory cannot be used in the forked process";

struct RuntimeFields {
  // The engine runtime: state, tools, policies, event log. Shared with the
  // futures that run on it, which may keep it alive past the instance.
  std::shared_ptr<engine::Runtime> runtime = engine::Runtime::create();
  // The memory engine has no locks of its own: this blocking mutex serializes
  // it. Taken only with the interpreter lock released, and held across no
  // call into Python (memory_lock.hpp). In a child forked while another
  // thread was inside a memory call it is refused (guarded.hpp).
  Guarded<memgine::Memgine, kForkedInsideMemoryCall> memgine;
  // One execute_proposal at a time per instance; guards no data.
  rt::AsyncMutex execution_lock;
  // The model engine, set by the first model method (interpreter lock held);
  // see model_engine_slot.hpp.
  std::shared_ptr<inference::ModelEngine> models;
  // Building the model engine reads the user's files (models.json, the
  // statistics), which is done without the interpreter lock: one builder at a
  // time, under `models_build_mutex`, which is never taken with the
  // interpreter lock held; `models_built` is the engine it built.
  std::mutex models_build_mutex;
  std::shared_ptr<inference::ModelEngine> models_built;
  // The inference engine over `models`, built by the first inference method
  // (inference_slot.hpp). Futures that still run hold it past the instance.
  std::shared_ptr<inference::InferenceEngine> inference;
  // The browser slot: empty until the first browser_run launches Chromium;
  // the browser ends with the instance. Runs in flight share it.
  std::shared_ptr<browser::BrowserRunner> browser = std::make_shared<browser::BrowserRunner>();
};

// Destroys the fields in their documented order.
void release_fields(RuntimeFields* fields);

}  // namespace qel::ffi
