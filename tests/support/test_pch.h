// What nearly every test program includes, compiled once per build tree and reused by every
// test program (test files spent about half their compile time parsing these headers).
// Only headers of the language, the system and the test framework: nothing of ours, so a
// change to our code never rebuilds the precompiled header. Its build writes a checksum beside
// it (cmake/pch_checksum.sh), which the compiler cache hashes in its place.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
