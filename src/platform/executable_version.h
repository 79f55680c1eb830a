// The build version that an executable of this program carries, read from its file without running
// it: an ELF note of owner "Brenvo" and type 1 whose descriptor is the version text (written by
// core/version). Used to compare the user's installed copy with the running one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace platform {

inline constexpr char kVersionNoteOwner[] = "Brenvo";
inline constexpr uint32_t kVersionNoteType = 1;

// Reads `length` bytes at `offset`; fewer at the end of the file.
using ReadAtFunc = std::function<base::Result<std::string>(uint64_t offset, size_t length)>;

// The version note of the 64-bit little-endian ELF file that `read` reads, found through its
// program headers' note segments. Fails on anything else: another format or class, headers or notes
// that do not fit, no version note, or a version that is empty, longer than 64 bytes or not made of
// letters, digits and ".-+~_".
base::Result<std::string> ParseVersionNote(const ReadAtFunc& read);

// The version note of the executable at `path` (its first 256 KiB, where the headers and notes of
// an executable lie).
base::Result<std::string> ExecutableVersion(const std::string& path);

}  // namespace platform
