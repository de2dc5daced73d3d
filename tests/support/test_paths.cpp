/*
 * Returns the build's folders, compiled into this file alone as ZARIX_BUILD_* macros; each string
 * is built on first call, later calls return that same string.
 */
#include "tests/support/test_paths.h"

namespace test_paths {
const std::string& BinDir() {
  static const std::string dir = ZARIX_BUILD_BIN_DIR;
  return dir;
}
const std::string& SourceDir() {
  static const std::string dir = ZARIX_BUILD_SOURCE_DIR;
  return dir;
}
const std::string& TestsDir() {
  static const std::string dir = ZARIX_BUILD_TESTS_DIR;
  return dir;
}
const std::string& LibDir() {
  static const std::string dir = ZARIX_BUILD_LIB_DIR;
  return dir;
}
}  // namespace test_paths
