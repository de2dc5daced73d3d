// What the test programs of the windows include: the tests' own precompiled header and the Qt
// widgets' headers, compiled once per build tree with Qt's options (Qt's headers were half of
// each such test file's compile time).
#pragma once
#include "tests/support/test_pch.h"
#include "cmake/qt_widgets_pch.h"
