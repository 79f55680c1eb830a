/*
 * Finds and vets the tunnel helper executable, and names the journal path the program and the
 * helper use. CheckHelper accepts a file only when it is a regular, executable file on a mount
 * that honours file capabilities. Its security.capability attribute must also grant CAP_NET_ADMIN
 * and CAP_NET_RAW as permitted, with the effective flag set. FindHelper tries its candidates in
 * order and collects each rejection reason.
 */
#include "tunnelhelper/locate.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "hoststate/journal.h"

namespace tunnelhelper {
namespace {

// Reads a little-endian 32-bit field, the byte order of the capability attribute; the top byte is
// widened first so the shift cannot reach int's sign bit.
uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool Has(uint64_t set, int cap) { return (set >> cap) & 1; }

}  // namespace

std::string PackageHelperPath() { return BRENVO_TUNNEL_HELPER_PACKAGE_PATH; }

std::string SystemHelperPath() { return BRENVO_TUNNEL_HELPER_SYSTEM_PATH; }

base::Error CheckHelper(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the checks apply to the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return platform::MakeFileError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  // access checks with the real user id, which matches the user who will run the helper.
  if (::access(path.c_str(), X_OK) != 0) return base::Errorf("%s is not executable by this user", path);
  struct statvfs vfs {};
  // A failed statvfs is not itself a reason to reject the file.
  if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
    return base::Errorf("%s is on a nosuid mount, where file capabilities do not apply", path);
  unsigned char raw[64];
  // The attribute starts with a magic word holding the revision and flags, followed by permitted
  // and inheritable words; a value larger than the buffer makes getxattr fail with ERANGE.
  ssize_t n = ::getxattr(path.c_str(), "security.capability", raw, sizeof raw);
  if (n < 0) {
    if (errno == ENODATA) return base::Errorf("%s holds no file capabilities", path);
    return platform::MakeFileError("getxattr", path, errno);
  }
  if (n < 4) return base::Errorf("%s has malformed file capabilities", path);
  uint32_t magic = Le32(raw);
  uint32_t revision = magic & VFS_CAP_REVISION_MASK;
  size_t want = revision == VFS_CAP_REVISION_2 ? XATTR_CAPS_SZ_2 : revision == VFS_CAP_REVISION_3 ? XATTR_CAPS_SZ_3 : 0;
  if (want == 0 || static_cast<size_t>(n) != want) return base::Errorf("%s has file capabilities of an unknown revision", path);
  // Revision 3 adds a root user id at byte 20, and a nonzero id ties the capabilities to another
  // user namespace.
  if (revision == VFS_CAP_REVISION_3 && Le32(raw + 20) != 0)
    return base::Errorf("%s has file capabilities for another user namespace", path);
  // The low 32 permitted bits sit at byte 4 and the high 32 at byte 12, each followed by its
  // inheritable word.
  uint64_t permitted = Le32(raw + 4) | static_cast<uint64_t>(Le32(raw + 12)) << 32;
  // Without the effective flag the capabilities would be permitted but not raised when the helper
  // starts.
  if (!(magic & VFS_CAP_FLAGS_EFFECTIVE) || !Has(permitted, CAP_NET_ADMIN) || !Has(permitted, CAP_NET_RAW))
    return base::Errorf("%s lacks the file capabilities cap_net_admin,cap_net_raw+ep", path);
  return {};
}

base::Result<std::string> FindHelper() {
  std::vector<std::string> candidates;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The first candidate sits next to this program's own executable, when /proc/self/exe can be
  // read.
  if (!ec) candidates.push_back((self.parent_path() / kHelperName).string());
  candidates.push_back(PackageHelperPath());
  candidates.push_back(SystemHelperPath());
  std::string why;
  for (const auto& path : candidates) {
    base::Error err = CheckHelper(path);
    if (!err) return path;
    // The reasons are joined with "; " in candidate order.
    why += (why.empty() ? "" : "; ") + err.message();
  }
  return base::Error("no usable tunnel helper: " + why);
}

std::string HelperJournalPath() {
  // A non-empty environment value overrides every other choice.
  if (auto set = platform::EnvValueOr("BRENVO_TUNNEL_JOURNAL", ""); !set.empty()) return set;
  // A user other than root gets a file under the home directory; root, or a user without a home
  // directory entry, gets the default path.
  if (::getuid() != 0) {
    passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir) + "/.local/state/brenvo/tunnel.journal";
  }
  return hoststate::Journal::DefaultPath();
}

}  // namespace tunnelhelper
