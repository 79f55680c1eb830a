// Other processes: starting a program detached from this one or as a child whose output is read,
// finding processes by their
// executable, ending them, and this process's own command line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// A process's number (pid_t on Linux, a process id on Windows).
using ProcessId = int;

// Starts `path` with `args` in a session of its own (setsid; on Windows a new process group), not as
// a child of this process, so that it outlives this process and leaves no zombie behind. Standard
// input, output and error are /dev/null (it writes its own log files); no other descriptor is
// inherited. Answers the new process's id; a program that cannot be executed is an error ("start
// PATH: reason").
base::Result<ProcessId> StartDetached(const std::string& path, const std::vector<std::string>& args);

// Replaces this process by `path` with `args` (after the program name; argv[0] is `path`), keeping
// its id, environment and standard streams; other descriptors are closed. Answers only on failure
// ("start PATH: reason"), with this process unchanged.
base::Error ExecReplace(const std::string& path, const std::vector<std::string>& args);

// Runs `path` with `args` (after the program name) and the environment `env` (NAME=VALUE entries)
// as a child and waits for its end: standard input is /dev/null, standard output and error go to
// `on_output` in pieces as they come. Answers the exit status (128 + the signal's number when a
// signal ended it); "start PATH: reason" when it cannot be started.
base::Result<int> RunWithOutput(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::function<void(std::string_view)>& on_output);

struct ProcessEntry {
  ProcessId pid = 0;
  std::string exe;  // full path of its executable; " (deleted)" removed when the file was replaced
};

// The processes whose executable this user may read, from /proc.
std::vector<ProcessEntry> ListProcesses();

// Whether process `pid` exists (a zombie counts as ended).
bool ProcessAlive(ProcessId pid);

// Asks `pid` to end (SIGTERM); when it still runs after `grace`, ends it at once (SIGKILL).
// A process that does not exist is no error.
base::Error TerminateProcess(ProcessId pid, std::chrono::milliseconds grace);

// `value` as one POSIX sh word taken literally: in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view value);

// This process's arguments after the program name, from /proc/self/cmdline.
std::vector<std::string> OwnArguments();

}  // namespace platform
