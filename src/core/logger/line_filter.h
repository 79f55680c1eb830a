// The sink under the process-wide log: drops noisy physical lines and fans the rest out to
// standard output and the log file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "platform/files.h"

namespace core::logger {

// A byte sink that reports how much it took.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view p) = 0;
};

// Writes to an output file (standard output or the log file).
class FileWriter : public Writer {
 public:
  explicit FileWriter(std::unique_ptr<platform::OutputFile> file) : file_(std::move(file)) {}
  base::Result<size_t> Write(std::string_view p) override { return file_->Write(p); }

 private:
  std::unique_ptr<platform::OutputFile> file_;
};

// Writes each chunk to each target in turn. A required target that fails or takes fewer bytes
// stops the chunk and its failure is returned; an optional target's failure is skipped, so an
// unusable standard output never keeps lines from the file.
class FanOut : public Writer {
 public:
  struct Target {
    std::shared_ptr<Writer> writer;
    bool required = true;
  };
  explicit FanOut(std::vector<Target> targets) : targets_(std::move(targets)) {}
  base::Result<size_t> Write(std::string_view p) override;

 private:
  std::vector<Target> targets_;
};

// The four line fragments the AmneziaWG device repeats per prefix or per rejected packet.
const std::vector<std::string>& DropList();

// Splits what it receives into physical lines, discards every line that contains a drop-list
// entry, and passes each other line, newline included, to `inner` as one write. An incomplete
// tail waits in the buffer for the write that completes it.
class LineFilter : public base::log::Sink {
 public:
  LineFilter(std::shared_ptr<Writer> inner, std::vector<std::string> drop)
      : inner_(std::move(inner)), drop_(std::move(drop)) {}

  // Takes all of `p` (its length), or 0 and the inner failure; lines not yet passed on stay buffered.
  base::Result<size_t> WriteBytes(std::string_view p);

  // The log facility's entry: a failure is dropped silently.
  void Write(std::string_view entry) override { (void)WriteBytes(entry); }

 private:
  std::shared_ptr<Writer> inner_;
  std::vector<std::string> drop_;
  std::mutex mu_;
  std::string buf_;
  size_t read_ = 0;  // bytes of buf_ already consumed
};

}  // namespace core::logger
