# Writes the header that says which commit a build was made from. Run on every build (a
# commit made since the last build is seen), it rewrites the header only when its text
# changes, so an unchanged commit recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../commit.h [-DCOMMIT=<id>] -P commit.cmake
# COMMIT, when given, is taken as it is: a tree exported from git for a release build is
# no checkout, yet its commit is known to whoever exported it.
if(COMMIT)
  set(text "${COMMIT}")
else()
  set(text "")
  find_program(GIT git)
  if(GIT)
    # Only a checkout whose top is this very folder counts: a tree copied inside another
    # repository must not take that repository's commit as its own.
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${SOURCE_DIR}" here)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
    endif()
    if(rc EQUAL 0 AND top STREQUAL here)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
                      RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0)
        set(text "${head}")
        execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE changes ERROR_QUIET)
        if(NOT changes STREQUAL "")
          string(APPEND text " with changes not yet committed")
        endif()
      endif()
    endif()
  endif()
endif()
if(text STREQUAL "")
  set(text "unknown: built outside a git checkout")
endif()
set(content "// Written by cmake/commit.cmake at build time.\n#define HV_COMMIT \"${text}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
