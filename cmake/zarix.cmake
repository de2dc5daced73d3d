# Test code is glue around the libraries it tests, which keep the build's own options: test
# files compile with line tables only (a failure still names its file and line), at -O1, and
# in the sanitizer build without optimization. Test files were more than half of each
# build's compile time; this takes over a third off theirs in the normal build and nearly
# half in the sanitizer build. Set ZARIX_TEST_FLAGS empty to debug a test with full
# information.
set(zarix_default_test_flags "-O1 -g1")
if(ZARIX_SANITIZE)
  set(zarix_default_test_flags "-O0 -g1")
endif()
set(ZARIX_TEST_FLAGS "${zarix_default_test_flags}" CACHE STRING
    "Compile options of the test programs' own files")
separate_arguments(zarix_test_flags UNIX_COMMAND "${ZARIX_TEST_FLAGS}")

# The ThreadSanitizer build runs the tests where threads meet: the programs, sessions, the
# system tests of the station's threads and peers (settings changed during measurement,
# peers that stop, every service at full speed, the truth scenes), and the libraries' own
# tests of threads, locks, pipes and sockets. The single-threaded numeric tests, and the
# system tests of the evaluations' accuracy (the same threads as the truth scenes, with other
# weather), are covered by the other two builds. Each component names its own in
# zarix_add_tests (THREADS): a list in the sources reaches every build tree, where a cached
# default reached only a new one.
unset(ZARIX_TSAN_TESTS CACHE)

# Every test program of a build reuses one precompiled header (tests/support/test_pch.h: the
# test framework and the standard headers). It is made by a program of its own with the test
# programs' own options, so that the compiler takes it for each of them. Test programs that
# link Qt reuse another, made with Qt's options (below).
# The header is named relative to the source tree, so that the generated header that includes
# it is the same in every clone, and the compiler cache hands another clone the same
# precompiled header (whose bytes differ from one compile to the next) and with it the test
# programs' objects.
add_executable(zarix_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/test_pch_main.cpp)
target_link_libraries(zarix_test_pch PRIVATE GTest::gtest Threads::Threads)
target_include_directories(zarix_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(zarix_test_pch PRIVATE ${zarix_test_flags} -Wno-array-bounds -Wno-stringop-overflow)
target_precompile_headers(zarix_test_pch PRIVATE <tests/support/test_pch.h>)
# With the header's checksum beside it (cmake/pch_checksum.sh) a cache hit of an object that
# uses it costs a look-up, not a read of the whole header.
function(zarix_checksum_pch target)
  if(ZARIX_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL ZARIX_CCACHE)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 ${CMAKE_SOURCE_DIR}/cmake/pch_checksum.sh ${ZARIX_CCACHE})
  endif()
endfunction()
zarix_checksum_pch(zarix_test_pch)

# The test programs of the windows reuse one of their own: the same header and the Qt widgets'
# (cmake/qt_widgets_pch.h), with Qt's options. Qt's headers were half of such a file's compile.
find_package(Qt6 COMPONENTS Widgets QUIET)
if(Qt6Widgets_FOUND)
  add_executable(zarix_qt_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/test_pch_main.cpp)
  target_link_libraries(zarix_qt_test_pch PRIVATE GTest::gtest Threads::Threads Qt6::Widgets)
  target_include_directories(zarix_qt_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(zarix_qt_test_pch PRIVATE ${zarix_test_flags} -Wno-array-bounds -Wno-stringop-overflow)
  target_precompile_headers(zarix_qt_test_pch PRIVATE <tests/support/qt_test_pch.h>)
  zarix_checksum_pch(zarix_qt_test_pch)
endif()

# The build's folders for the test programs (tests/support/test_paths.h): the only test code
# compiled with them.
add_library(zarix_test_paths STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_paths.cpp)
target_include_directories(zarix_test_paths PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(zarix_test_paths PRIVATE
  ZARIX_BUILD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  ZARIX_BUILD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  ZARIX_BUILD_TESTS_DIR="${CMAKE_BINARY_DIR}/tests"
  ZARIX_BUILD_LIB_DIR="${CMAKE_BINARY_DIR}/lib")

# The tests' regular expressions (tests/support/text_patterns.h), compiled once per build tree.
add_library(zarix_test_patterns STATIC ${CMAKE_SOURCE_DIR}/tests/support/text_patterns.cpp)
target_include_directories(zarix_test_patterns PUBLIC ${CMAKE_SOURCE_DIR})

function(zarix_links_qt out)
  set(qt OFF)
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      get_target_property(deps ${lib} LINK_LIBRARIES)
      if(deps MATCHES "Qt")
        set(qt ON)
      endif()
    endif()
  endforeach()
  set(${out} ${qt} PARENT_SCOPE)
endfunction()

# zarix_add_tests(<component> LIBS <libs...> [TIMEOUT <seconds>] [WAITING <stems...>]
#                  [THREADS <stems...>])
# Builds the tests/*_test.cpp of the calling folder into test programs, a few files compiled
# together as one unit: each file alone spent most of its compile on what they all share (the
# precompiled header's load, the test framework's templates), and on an empty compiler cache
# a first run on two cores was bound by compiling test files. Six at a time, the normal
# build's test programs compiled and linked in 643 instead of 1,363 processor-seconds (three
# at a time: 802; twelve: no fewer than six, and a changed file recompiles more). Each file
# keeps its cases in a namespace named after it, so that files compiled together keep their
# own helpers. The files of a component are split by what ctest and the ThreadSanitizer
# build tell apart: the files that build runs (THREADS, by stem) and the others, the waiting ones and the computing ones. So a component has up to four programs,
# <component>_tests, <component>_thread_tests, <component>_waiting_tests and
# <component>_waiting_thread_tests; zarix_test_program() names the program a file went to.
# WAITING: the test files (by stem, e.g. program_test) whose tests mostly wait in real time
# on the processes, sockets and timers they drive instead of computing. Every other test
# takes one "cpu" slot of ctest's resources (test.sh gives it one per core and lets ctest
# run half as many tests again): the computing tests fill the cores as before, and the
# waiting ones run beside them instead of holding cores idle. A run without the resource
# file (plain ctest -j) treats all tests alike.
# THREADS: the test files (by stem) the ThreadSanitizer build runs, or ALL (every one of the
# component's, those added later included); the others it neither builds by default nor runs.
set(ZARIX_TEST_UNIT_FILES 6 CACHE STRING "Test files compiled together as one unit (1: each alone)")
function(zarix_add_tests component)
  cmake_parse_arguments(ZT "" "TIMEOUT" "LIBS;WAITING;THREADS" ${ARGN})
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 300)
  endif()
  # A component that needs a longer time-out than the default has long tests (whole programs
  # on the simulator): ctest starts them first, so they run beside the many short ones
  # instead of alone at the end.
  set(cost "")
  if(ZT_TIMEOUT GREATER 300)
    set(cost COST ${ZT_TIMEOUT})
  endif()
  zarix_links_qt(links_qt ${ZT_LIBS})
  file(RELATIVE_PATH component_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  list(SORT test_sources)
  # A name in a list that no file has is a typing error, which would leave a file out unseen.
  set(all_threads OFF)
  if(ZT_THREADS STREQUAL "ALL")
    set(all_threads ON)
    set(ZT_THREADS "")
  endif()
  foreach(stem IN LISTS ZT_WAITING ZT_THREADS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${stem}.cpp)
      message(FATAL_ERROR "zarix_add_tests(${component}): no test file tests/${stem}.cpp")
    endif()
  endforeach()
  set(programs "")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    set(waiting OFF)
    set(threads OFF)
    set(program ${component})
    if(stem IN_LIST ZT_WAITING)
      set(waiting ON)
      string(APPEND program _waiting)
    endif()
    if(all_threads OR stem IN_LIST ZT_THREADS)
      set(threads ON)
      string(APPEND program _thread)
    endif()
    string(APPEND program _tests)
    list(APPEND ${program}_files ${src})
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      set(${program}_waiting ${waiting})
      set(${program}_threads ${threads})
    endif()
    set_property(GLOBAL PROPERTY zarix_test_program_${component}_${stem} ${program})
  endforeach()
  foreach(program IN LISTS programs)
    # The files of one unit are included by their path in the source tree (the same in every
    # clone, so that the compiler cache hands another clone the same objects).
    set(sources "")
    list(LENGTH ${program}_files file_count)
    math(EXPR last "${file_count} - 1")
    foreach(first RANGE 0 ${last} ${ZARIX_TEST_UNIT_FILES})
      list(SUBLIST ${program}_files ${first} ${ZARIX_TEST_UNIT_FILES} unit)
      list(LENGTH unit in_unit)
      if(in_unit EQUAL 1)
        list(APPEND sources ${unit})
        continue()
      endif()
      set(text "// Test files compiled together (cmake/zarix.cmake, zarix_add_tests).\n")
      foreach(src IN LISTS unit)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      math(EXPR unit_number "${first} / ${ZARIX_TEST_UNIT_FILES}")
      set(unit_source ${CMAKE_CURRENT_BINARY_DIR}/${program}_${unit_number}.cpp)
      file(CONFIGURE OUTPUT ${unit_source} CONTENT "${text}")
      list(APPEND sources ${unit_source})
    endforeach()
    set(computes RESOURCE_GROUPS cpu:1)
    if(${program}_waiting)
      set(computes "")
    endif()
    # Outside the ThreadSanitizer build's choice a test program is defined (others may name
    # it) but neither built by default nor run.
    set(tsan_skip OFF)
    if(ZARIX_TSAN AND NOT ${program}_threads)
      set(tsan_skip ON)
      add_executable(${program} EXCLUDE_FROM_ALL ${sources})
    else()
      add_executable(${program} ${sources})
    endif()
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${program} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_options(${program} PRIVATE ${zarix_test_flags})
    if(links_qt)
      target_precompile_headers(${program} REUSE_FROM zarix_qt_test_pch)
    else()
      target_precompile_headers(${program} REUSE_FROM zarix_test_pch)
    endif()
    # Through a precompiled header GCC 12 no longer keeps the standard library's inlined
    # string copies quiet as system code, and warns of bounds and sizes they never pass
    # (its known false positives); the libraries keep the warnings.
    target_compile_options(${program} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
    target_link_libraries(${program} PRIVATE zarix_test_paths zarix_test_patterns)
    target_compile_definitions(${program} PRIVATE ZARIX_TEST_DATA_DIR="${component_dir}")
    # Listed when linked, so that the listing runs in parallel with the build instead of
    # one program after another when ctest starts (14 s in the sanitizer build).
    if(tsan_skip)
      continue()
    endif()
    # NO_PRETTY_VALUES: a parameter is named by its generator (or its index), never by
    # the bytes of a struct, which hold addresses and differ from build to build.
    gtest_discover_tests(${program} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${ZT_TIMEOUT} ${cost} ${computes})
  endforeach()
endfunction()

# zarix_test_program(<out> <component>_<stem>): the test program that holds the test file
# <stem>.cpp of <component> (empty if there is none), for what that file needs of the build:
# the programs it runs, a library or a definition of its own.
function(zarix_test_program out file_name)
  get_property(program GLOBAL PROPERTY zarix_test_program_${file_name})
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# zarix_add_fuzzer(<name> SOURCES <files...> LIBS <libs...> [CORPUS <dir>]): only when
# ZARIX_FUZZ is on. The target is built with AddressSanitizer and UndefinedBehaviorSanitizer;
# its seed corpus (relative to the calling folder) is linked beside the binary as
# <name>.corpus, where a runner finds it. The seeds are read only: a run passes a writable
# scratch folder first, so that what the fuzzer finds never lands in the source tree.
function(zarix_add_fuzzer name)
  if(NOT ZARIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ZF "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ZF_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ZF_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(zarix_fuzzers ${name})
  if(ZF_CORPUS)
    get_filename_component(corpus ${ZF_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "fuzz target ${name}: no corpus folder ${corpus}")
    endif()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    file(CREATE_LINK ${corpus} ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus SYMBOLIC)
  endif()
endfunction()
