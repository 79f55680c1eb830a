#include "platform/launcher.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"
#ifdef BRENVO_HAVE_GIO
#include <gio/gio.h>
#endif

namespace platform {

base::Error MarkLauncherTrusted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return MakeFileError("stat", path, errno);
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) != 0)
    return MakeFileError("chmod", path, errno);
#ifdef BRENVO_HAVE_GIO
  // Only where a session bus is there to carry it: GIO would otherwise try to start one.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    if (!g_file_set_attribute_string(file, "metadata::trusted", "true", G_FILE_QUERY_INFO_NONE, nullptr, &err))
      g_clear_error(&err);
    g_object_unref(file);
  }
#endif
  return {};
}

}  // namespace platform
