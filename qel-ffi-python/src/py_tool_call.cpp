#include "py_tool_call.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "qel/base/rt.hpp"
#include "block_on.hpp"
#include "callbacks.hpp"
#include "py_call_lane.hpp"

namespace qel::ffi {

namespace {

constexpr const char* kResumed = "Python tool error: the run was stopped by an internal failure";

}  // namespace

PyToolCall::PyToolCall(Ref tool_fn) : shared_(std::make_shared<Shared>(std::move(tool_fn))) {}

std::optional<InternalFailure> PyToolCall::internal_failure() const {
  std::lock_guard lock(shared_->mu);
  return shared_->failure;
}

rt::awaitable<std::expected<json::Value, std::string>> PyToolCall::execute(std::string tool,
                                                                         const json::Value& params) {
  return run(shared_, std::move(tool), json::to_string(params), false);
}

rt::awaitable<std::expected<json::Value, std::string>> PyToolCall::execute_alone(std::string tool,
                                                                               const json::Value& params) {
  return run(shared_, std::move(tool), json::to_string(params), true);
}

// A coroutine of its own that holds a share of the state: the caller object
// may go while the call is on its way.
rt::awaitable<std::expected<json::Value, std::string>> PyToolCall::run(std::shared_ptr<Shared> shared,
                                                                     std::string tool, std::string params_text,
                                                                     bool here) {
  if (shared->failed()) co_return std::unexpected(std::string(kResumed));
  // The entry driving this run was interrupted (Ctrl-C): no further call
  // starts; the run winds down as cancelled.
  if (DriveScope* scope = DriveScope::current(); scope && rt::on_block_on_thread() && scope->stop().stop_requested()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  std::expected<std::expected<std::string, CallbackFailure>, rt::Error> answer;
  if (here && may_call_here()) {
    std::expected<std::string, CallbackFailure> made;
    auto call = call_here([&made, &shared, &tool, &params_text] {
      made = call_with_texts(shared->fn.get(), tool, params_text);
    });
    co_await std::move(call);
    answer = std::move(made);
  } else {
    // The lane's call holds its own share: an abandoned call may outlive us.
    // (Named in a statement of its own: GCC 12 destroys a capturing lambda
    // written inside a co_await expression twice.)
    auto call = call_in_lane([shared, tool = std::move(tool), params_text = std::move(params_text)] {
      ForMainCall owner(shared->main_call);
      return call_with_texts(shared->fn.get(), tool, params_text);
    });
    answer = co_await std::move(call);
  }
  if (!answer) co_return std::unexpected(fmt::format("Python tool error: {}", answer.error().message));
  if (!*answer) {
    CallbackFailure& failure = answer->error();
    if (failure.internal) {
      std::lock_guard lock(shared->mu);
      if (!shared->failure) shared->failure = std::move(failure.internal);
      co_return std::unexpected(std::string(kResumed));
    }
    co_return std::unexpected(fmt::format("Python tool error: {}", failure.description));
  }
  auto value = json::parse(**answer);
  if (!value) co_return std::unexpected(fmt::format("invalid tool result JSON: {}", value.error().to_string()));
  co_return std::move(*value);
}

}  // namespace qel::ffi
