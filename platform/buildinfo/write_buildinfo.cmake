# cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P write_buildinfo.cmake
set(commit "")
set(date "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
  else()
    # The commit's date, in the form the console tools print ("15.12.'26").
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd --date=format:%d.%m.'%y
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT date MATCHES "^[0-9][0-9]\\.[0-9][0-9]\\.'[0-9][0-9]$")
      set(date "")
    endif()
  endif()
endif()
# Sources without a checkout: the day of the build (SOURCE_DATE_EPOCH, when set, fixes it).
if(date STREQUAL "")
  string(TIMESTAMP date "%d.%m.'%y" UTC)
endif()
set(text "// Generated at build time; do not edit.\n#define ZARIX_BUILD_VERSION \"${VERSION}\"\n#define ZARIX_BUILD_COMMIT \"${commit}\"\n#define ZARIX_BUILD_DATE \"${date}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
