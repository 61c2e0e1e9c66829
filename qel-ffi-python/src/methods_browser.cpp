// The browser methods of QelRuntime: browse scripts on the instance's one
// Chromium, launched by the first browser_run and kept until the instance
// ends. Both wait without the interpreter lock; Ctrl-C on the main thread
// cancels the run and raises KeyboardInterrupt.
#include <memory>
#include <optional>
#include <string>

#include "qel/browser/runner.hpp"
#include "qel/ffi_common/secret_store.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "methods_browser.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::entries {

namespace {
constexpr const char* kClass = "QelRuntime";
}  // namespace

const Signature kBrowserClose(kClass, "browser_close", "($self)",
                              "Shut down the browser session attached to this runtime. Idempotent.\n"
                              "Prefer this over relying on Drop for clean teardown.");
const Signature kBrowserRun(kClass, "browser_run", "($self, script_json, width=None, height=None)",
                            "Run a JSON script of browser operations against a persistent Chromium\n"
                            "session attached to this runtime instance. First call lazily launches\n"
                            "Chromium; subsequent calls reuse the same session so element IDs\n"
                            "resolve across invocations. The script format, its wait conditions and\n"
                            "the report are described in the README, section \"Browse scripts\".");

}  // namespace qel::ffi::entries

namespace qel::ffi::methods {

namespace {

// Stored sessions come from the desktop's Secret Service; the error texts
// are the store's JSON error objects, which never hold a value.
class DesktopSecrets : public browser::SecretSource {
 public:
  std::expected<std::string, std::string> get(const std::optional<std::string>& service, std::string_view key) override {
    return ffi_common::secret_get_json(service, key);
  }
};

// Keeps the runner alive for the whole run, whatever happens to the instance.
rt::awaitable<std::expected<std::string, std::string>> run_script(std::shared_ptr<browser::BrowserRunner> runner,
                                                                 std::string script, std::optional<uint32_t> width,
                                                                 std::optional<uint32_t> height) {
  co_return co_await runner->run(std::move(script), width, height, std::make_shared<DesktopSecrets>());
}

}  // namespace

PyResult<Ref> browser_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Opt<Size>, Opt<Size>>(entries::kBrowserRun, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [script, width, height] = *a;
  auto report = block_on_without_gil(run_script((*fields)->browser, std::move(script), width, height));
  if (!report) return std::unexpected(PyError::runtime_error(std::move(report).error()));
  return to_py_str(*report);
}

PyResult<Ref> browser_close(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  // No session yet: nothing to close, and nothing is started or waited for.
  auto session = (*fields)->browser->session();
  if (!session) return py_none();
  auto closed = block_on_without_gil(browser::BrowserRunner::close(std::move(session)));
  if (!closed) return std::unexpected(PyError::runtime_error(std::move(closed).error()));
  return py_none();
}

}  // namespace qel::ffi::methods
