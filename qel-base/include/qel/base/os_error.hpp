#pragma once
// The system's text for a failed operating-system call: the description of the
// error number, then " (os error N)", e.g. "No such file or directory (os error 2)".
#include <string>

namespace qel {

std::string os_error_text(int errnum);

// os_error_text(errno) of the calling thread's last error.
std::string last_os_error_text();

}  // namespace qel
