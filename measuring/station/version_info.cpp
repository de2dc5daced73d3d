#include "measuring/station/version_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "platform/buildinfo/buildinfo.h"
#include "platform/clock/clock.h"

char ProgramDate[32] = "";
char ProgramVersion[16] = "";

int VersionReadImageInfo(const char* image_path) {
  // Linux executables carry no version resource: the build states the version instead.
  std::snprintf(ProgramVersion, sizeof ProgramVersion, "%s", zx::BuildVersion());

  struct stat st {};
  time_t t = 0;
  if (image_path != nullptr && image_path[0] != '\0' && stat(image_path, &st) == 0) {
    t = st.st_mtime;
  } else if (stat("/proc/self/exe", &st) == 0) {
    t = st.st_mtime;  // the configured image path is a foreign one; the running program's file
  } else {
    std::fputs("result of _stat() != 0 !!!!!\n", stderr);
    t = zx::ClockTime();
  }
  struct tm local {};
  localtime_r(&t, &local);
  std::snprintf(ProgramDate, sizeof ProgramDate, "%02d.%02d.%02d %02d:%02d:%02d", local.tm_mday,
                local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
  return 0;
}
