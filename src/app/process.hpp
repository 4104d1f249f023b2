// Starting other programs: argv only, never through a shell, the program
// looked up on PATH. The child gets the process's environment, an empty
// signal mask and default signal actions, so the termination signals that this
// process keeps blocked still stop it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::app::process {

// Starts `argv` with standard input, output and error on /dev/null and
// returns at once; the child is reaped when it ends. A program that cannot be
// started fails with an error quoting the program and giving the system's
// reason.
[[nodiscard]] platform::Status Start(const std::vector<std::string>& argv);

// What a finished program left behind.
struct Output {
  int exit_code = 0;  // its exit status, or 128 + the number of the signal that ended it
  std::string out;    // standard output, cut to the limit
  std::string err;    // standard error, cut to the limit
};

// Standard output and error are each kept up to this many bytes; the rest is
// read and dropped, so a chatty program never blocks on a full pipe.
inline constexpr std::size_t kMaxOutputBytes = 64 * 1024;

// Runs `argv` with standard input on /dev/null and waits for it to end,
// collecting its output. A non-zero exit is not an error here: the caller
// reads `exit_code`. When `ctx` ends first, the program is killed and the
// context's error returned. A program that cannot be started fails as in
// Start.
[[nodiscard]] platform::Result<Output> Run(const platform::Context& ctx,
                                           const std::vector<std::string>& argv);

// The error of a run that did not end with 0: the command line joined by
// blanks, the exit status and the program's standard error (trimmed and cut,
// its line breaks written as "; ").
[[nodiscard]] platform::Error ExitError(const std::vector<std::string>& argv, const Output& output);

}  // namespace brivel::app::process
