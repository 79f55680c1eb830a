// The release key of the test builds: its secret half is testdata/release-test.key, so tests can
// sign update archives that these programs accept. Linked in place of the build's own key.
#include "core/updater/signature.h"

namespace core::updater {
extern const char kReleasePublicKeyHex[] = "b978acbbe79b45a5c9477028590e727a4f6ce5a0a1d0cd59802f9eeac5d8cb49";
}  // namespace core::updater
