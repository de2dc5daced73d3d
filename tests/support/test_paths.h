// Where a test finds the programs it starts (ZARIX_BIN_DIR), the source tree (ZARIX_SOURCE_DIR)
// and its component's test data (ZARIX_TEST_DATA, the component's tests/ folder), as strings.
// The build's folders are compiled into one small library per build tree, not into each test
// file: a test file then holds no folder of its checkout and compiles to the same object in
// any clone, so the compiler cache serves another clone's test programs too.
#pragma once

#include <string>

namespace test_paths {
const std::string& BinDir();
const std::string& SourceDir();
// The build's helper programs for tests (<build>/tests) and its shared libraries (<build>/lib).
const std::string& TestsDir();
const std::string& LibDir();
}  // namespace test_paths

#define ZARIX_BIN_DIR (::test_paths::BinDir())
#define ZARIX_SOURCE_DIR (::test_paths::SourceDir())
// ZARIX_TEST_DATA_DIR: the component's folder relative to the source tree, given per test
// program.
#define ZARIX_TEST_DATA (::test_paths::SourceDir() + "/" ZARIX_TEST_DATA_DIR "/tests")
