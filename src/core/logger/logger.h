// The program's log files: a `logs` folder beside the executable, one file per start, the five
// previous files kept, every line stamped "YYYY/MM/DD HH:MM:SS [app] ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace core::logger {

inline constexpr int kKeepFiles = 5;
inline constexpr const char* kPrefix = "[app] ";

// Sets the log up on the first call and answers that call's result on every later one. Until it
// succeeds the log facility keeps its defaults (standard error, date and time, no prefix).
base::Error Init();

// Init's work for an executable at `exe_path`, started at `now`; not guarded.
base::Error SetupAt(const std::string& exe_path, std::chrono::system_clock::time_point now);

// "logs-20060102-150405.txt" for the local time `t`.
std::string LogFileName(std::chrono::system_clock::time_point t);

// Deletes all but the `keep` newest files named logs-*.txt in `dir` (directories and other
// files are never touched). Fails only when the folder cannot be listed.
base::Error Rotate(const std::string& dir, int keep);

// Writes "[ui] " + text to the log.
void LogUI(std::string_view text);

}  // namespace core::logger
