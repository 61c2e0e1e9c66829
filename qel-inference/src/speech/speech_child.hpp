#pragma once
// One child process of the speech runtime, run to its end: both pipes read
// whole while its exit is awaited on the shared runtime.
#include <expected>
#include <string>
#include <vector>

#include "qel/base/rt_sync.hpp"
#include "qel/inference/speech/speech_runtime.hpp"

namespace qel::inference::speech_detail {

struct ChildOutput {
  std::string out;
  std::string err;
  int code = 0;    // the exit code of a normal exit
  int signal = 0;  // the signal that ended the child, else 0
};

// Starts `program` (a bare name is looked up on PATH) with `args`, the host's
// environment plus `env`, its current folder and standard input. The error is
// the operating system's text for a child that could not be started or waited for.
rt::awaitable<std::expected<ChildOutput, std::string>> run_child(std::string program, std::vector<std::string> args,
                                                                 EnvAdditions env);

}  // namespace qel::inference::speech_detail
