// The program's version as the build gave it.
#pragma once

namespace zx {

// The project version, then "-g" and the abbreviated commit when built from a git checkout:
// "1.0.0-g1a2b3c4", or "1.0.0". At most 16 characters, no blanks.
const char* BuildVersion();
// The project version alone ("1.0.0").
const char* BuildProjectVersion();
// The abbreviated commit, "" when the sources were not a checkout.
const char* BuildCommit();
// The day of the sources as "dd.mm.'yy": the commit's date, or the day of the build when the
// sources were not a checkout.
const char* BuildDate();

}  // namespace zx
