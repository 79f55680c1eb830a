// Portable: the ELF layout is read by hand, the file through the platform's InputFile.
#include "platform/executable_version.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "platform/files.h"

namespace platform {

namespace {

// The parts of the 64-bit ELF layout read here (offsets in the file header and a program header).
constexpr size_t kHeaderSize = 64;
// Offsets in the 64-byte file header: where the program header table starts (8 bytes), the size of
// one entry and the number of entries (2 bytes each).
constexpr size_t kPhoff = 0x20, kPhentsize = 0x36, kPhnum = 0x38;
// Only the first 56 bytes of each entry are read; wider entries are stepped over by their stated
// size.
constexpr size_t kProgramHeaderSize = 56;
// Offsets in one program header: the segment type (4 bytes), its offset in the file and its size
// in the file (8 bytes each).
constexpr size_t kPType = 0x00, kPOffset = 0x08, kPFilesz = 0x20;
constexpr uint32_t kPtNote = 4;
constexpr char kClass64 = 2, kLittleEndian = 1;

// These caps bound what a corrupt header can make the reader fetch: at most 1024 entries and 64
// KiB per note segment.
constexpr size_t kMaxProgramHeaders = 1024;
constexpr uint64_t kMaxNoteSegment = 64 * 1024;
constexpr size_t kMaxVersion = 64;
// How much of a file is read: its ELF headers and note segments lie well within.
constexpr size_t kMaxHead = 256 * 1024;

// Little-endian reads from `b`; the caller must ensure that 2, 4 or 8 bytes from `at` lie inside
// `b`.
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Le32(std::string_view b, size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }
uint64_t Le64(std::string_view b, size_t at) { return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32; }

// Rounds up to a multiple of 4, the padding of a note's name and descriptor: 7 becomes 8, 8 stays
// 8.
uint64_t Align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

bool ValidVersion(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersion) return false;
  for (char c : v) {
    // strchr also finds the string's terminating NUL, so a NUL byte would pass without the c !=
    // '\0' test.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != '\0' && std::strchr(".-+~_", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// ReadAtFunc may answer fewer bytes near the end of the file; here any short answer becomes an
// error named after `what`.
base::Result<std::string> ReadExactly(const ReadAtFunc& read, uint64_t offset, size_t length, const char* what) {
  auto bytes = read(offset, length);
  if (!bytes) return bytes.error();
  if (bytes->size() != length) return base::Errorf("%s: past the end of the file", what);
  return bytes;
}

// The version in one note segment's bytes, or nothing.
base::Result<std::optional<std::string>> VersionInNotes(std::string_view notes) {
  // Each note is a 12-byte header (name size, descriptor size, type), then the name and the
  // descriptor, each padded to 4 bytes.
  uint64_t pos = 0;
  // pos never passes notes.size(), because `end` is checked before pos moves to it, so the
  // subtraction cannot wrap.
  while (notes.size() - pos >= 12) {
    uint64_t namesz = Le32(notes, pos), descsz = Le32(notes, pos + 4);
    uint32_t type = Le32(notes, pos + 8);
    // The sizes are 32-bit values summed in 64 bits, so `end` cannot overflow.
    uint64_t name_at = pos + 12, desc_at = name_at + Align4(namesz), end = desc_at + Align4(descsz);
    // This check also keeps both substr calls below inside the segment.
    if (end > notes.size()) return base::errors::New("a note runs past its segment");
    std::string_view name = notes.substr(name_at, namesz);
    // sizeof counts the owner's terminating NUL, so the name must be the 7 bytes "Brenvo" plus
    // NUL, as a name size that includes the terminator gives.
    if (type == kVersionNoteType && name == std::string_view(kVersionNoteOwner, sizeof kVersionNoteOwner)) {
      std::string_view desc = notes.substr(desc_at, descsz);
      while (!desc.empty() && desc.back() == '\0') desc.remove_suffix(1);
      if (!ValidVersion(desc)) return base::errors::New("the version note holds no valid version");
      // The first matching note decides: an invalid version there is an error, and later notes are
      // not searched.
      return std::optional<std::string>(std::string(desc));
    }
    pos = end;
  }
  // An empty optional means this segment holds no version note, and the caller moves on to the
  // next segment.
  return std::optional<std::string>();
}

}  // namespace

base::Result<std::string> ParseVersionNote(const ReadAtFunc& read) {
  auto header = ReadExactly(read, 0, kHeaderSize, "the ELF header");
  // A file shorter than 64 bytes or a failed read also ends here as "not an ELF file".
  if (!header || header->compare(0, 4, "\x7f" "ELF") != 0) return base::errors::New("not an ELF file");
  std::string_view h = *header;
  // Bytes 4 and 5 of the identification give the class and the byte order.
  if (h[4] != kClass64 || h[5] != kLittleEndian) return base::errors::New("not a 64-bit little-endian ELF file");
  uint64_t phoff = Le64(h, kPhoff);
  uint16_t phentsize = Le16(h, kPhentsize), phnum = Le16(h, kPhnum);
  // An entry smaller than 56 bytes is refused so that every field read below lies inside its
  // entry.
  if (phnum == 0 || phnum > kMaxProgramHeaders || phentsize < kProgramHeaderSize)
    return base::errors::New("the ELF program headers are malformed");
  // At most 1024 entries times 65535 bytes each, so the product cannot overflow.
  auto table = ReadExactly(read, phoff, size_t{phnum} * phentsize, "the ELF program headers");
  if (!table) return table.error();
  for (size_t i = 0; i < phnum; ++i) {
    // The table is exactly phnum * phentsize bytes long, so every entry's 56 bytes lie inside it.
    std::string_view ph = std::string_view(*table).substr(i * phentsize, kProgramHeaderSize);
    if (Le32(ph, kPType) != kPtNote) continue;
    uint64_t offset = Le64(ph, kPOffset), size = Le64(ph, kPFilesz);
    // The size is checked before the cast to size_t, which could otherwise cut a huge value.
    if (size > kMaxNoteSegment) return base::errors::New("an ELF note segment is too large");
    auto notes = ReadExactly(read, offset, static_cast<size_t>(size), "an ELF note segment");
    if (!notes) return notes.error();
    auto version = VersionInNotes(*notes);
    if (!version) return version.error();
    // The first note segment carrying the version note decides; note segments without one are
    // passed over.
    if (*version) return **version;
  }
  return base::errors::New("no version note");
}

base::Result<std::string> ExecutableVersion(const std::string& path) {
  auto file = InputFile::Open(path);
  if (!file) return file.error();
  // The headers and notes of an executable come first: its first bytes hold them.
  std::string head(kMaxHead, '\0');
  // Read may answer fewer bytes than asked, so reading goes on until the buffer is full or the
  // file ends.
  size_t got = 0;
  while (got < head.size()) {
    auto n = (*file)->Read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  // The lambda below then sees a file of `got` bytes, and anything past it counts as past the end
  // of the file.
  head.resize(got);
  auto read = [&](uint64_t offset, size_t length) -> base::Result<std::string> {
    // An offset at or past the end answers no bytes, which ReadExactly turns into an error; substr
    // shortens a length that runs past the end.
    if (offset >= head.size()) return std::string();
    return head.substr(static_cast<size_t>(offset), length);
  };
  auto version = ParseVersionNote(read);
  // The path goes before the cause, which %w keeps attached to the error.
  if (!version) return base::Errorf("%s: %w", path, version.error());
  return version;
}

}  // namespace platform
