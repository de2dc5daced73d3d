/*
 * Serves the build's macro values as strings; BuildVersion appends "-g" and the commit to the
 * project version, or gives the project version alone when the commit is empty.
 */
#include "platform/buildinfo/buildinfo.h"

#include "buildinfo_values.h"

namespace zx {

namespace {
constexpr char kVersion[] = ZARIX_BUILD_VERSION;
constexpr char kCommit[] = ZARIX_BUILD_COMMIT;
constexpr char kFull[] = ZARIX_BUILD_VERSION "-g" ZARIX_BUILD_COMMIT;
}  // namespace

const char* BuildVersion() { return kCommit[0] != '\0' ? kFull : kVersion; }
const char* BuildProjectVersion() { return kVersion; }
const char* BuildCommit() { return kCommit; }
const char* BuildDate() { return ZARIX_BUILD_DATE; }

}  // namespace zx
