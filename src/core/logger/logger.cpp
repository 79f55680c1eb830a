/*
 * Sets up the program's log on disk: at start it makes a private logs folder next to the
 * executable, trims old log files, opens a new one named after the start time and sends every log
 * line to both standard output and that file. Init runs SetupAt once through std::call_once and
 * keeps its result for every later call. SetupAt calls Rotate before opening the new file, so the
 * freshly created file is never a deletion candidate. LogUI writes through the same log facility,
 * so UI lines get the date, time and prefix too.
 */
#include "core/logger/logger.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "core/logger/line_filter.h"
#include "platform/executable.h"
#include "platform/files.h"

namespace core::logger {

namespace fs = std::filesystem;

std::string LogFileName(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r formats in the machine's local time zone, so the name shows local wall-clock time
  // rather than UTC.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("logs-") + buf + ".txt";
}

base::Error Rotate(const std::string& dir, int keep) {
  struct Candidate {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Errorf("read log folder %s: %s", dir, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Errorf("read log folder %s: %s", dir, ec.message());
    std::string name = it->path().filename().string();
    // Nine is the combined length of "logs-" and ".txt", so a name must be at least that long
    // before both ends can be compared.
    if (name.size() < 9 || name.compare(0, 5, "logs-") != 0 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    // A file whose time cannot be read (it vanished meanwhile) sorts as the oldest.
    auto mtime = it->last_write_time(sec);
    if (sec) mtime = fs::file_time_type::min();
    candidates.push_back({it->path(), mtime});
  }
  // With `keep` files or fewer there is nothing to delete, so the sort is skipped.
  if (static_cast<int>(candidates.size()) <= keep) return {};
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Sorts newest first; for equal times the larger file name comes first, so for example
    // logs-20240102 is kept over logs-20240101.
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path.filename() > b.path.filename();  // names carry the start time
  });
  // A negative `keep` counts as zero, which removes every candidate; a failed removal is ignored
  // and the loop goes on to the next file.
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < candidates.size(); ++i) {
    std::error_code rec;
    fs::remove(candidates[i].path, rec);
  }
  return {};
}

base::Error SetupAt(const std::string& exe_path, std::chrono::system_clock::time_point now) {
  std::string dir = fs::path(exe_path).parent_path().string();
  std::error_code ec;
  // An executable path without a folder part gives an empty `dir`, which then stands for the
  // current directory.
  std::string base = fs::weakly_canonical(fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir), ec), ec).string();
  std::string log_dir = base + "/logs";
  // What the user did and where: readable by the user alone (also a folder an earlier version made).
  if (base::Error err = platform::MakePrivateDir(log_dir)) return err;
  if (base::Error err = Rotate(log_dir, kKeepFiles)) return err;
  std::string file = log_dir + "/" + LogFileName(now);
  auto out = platform::OutputFile::OpenAppend(file, 0600);
  if (!out) return out.error();
  // Setting the mode again also gives 0600 to a log file that already existed before this start.
  if (base::Error err = (*out)->SetMode(0600)) return err;

  auto fan_out = std::make_shared<FanOut>(std::vector<FanOut::Target>{
      {std::make_shared<FileWriter>(platform::OutputFile::StandardOutput()), false},
      {std::make_shared<FileWriter>(std::move(*out)), true},
  });
  base::log::SetOutput(std::make_shared<LineFilter>(fan_out, DropList()));
  base::log::SetFlags(base::log::kDate | base::log::kTime | base::log::kMsgPrefix);
  base::log::SetPrefix(kPrefix);
  return {};
}

base::Error Init() {
  static std::once_flag once;
  static base::Error result;
  // A failed setup is not retried: each later call returns the same stored error.
  std::call_once(once, [] {
    auto exe = platform::ExecutablePath();
    if (!exe) {
      result = exe.error();
      return;
    }
    result = SetupAt(*exe, std::chrono::system_clock::now());
  });
  return result;
}

void LogUI(std::string_view text) { base::log::Printf("[ui] %s", text); }

}  // namespace core::logger
