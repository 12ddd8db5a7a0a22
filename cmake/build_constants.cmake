# Writes the build constants source. Called in script mode on every build.
#
# Besides SOURCE_DIR, OUTPUT, BUILD_TYPE and UPDATE_PUBLIC_KEY, the self-update tests' own builds
# of the worker pass BUILD_ID (a fixed build id, taken as is in place of the time and the source
# state) and UPDATE_PROBATION_SECONDS (how long a fresh update runs before it counts as stable;
# 120 otherwise, the product's period).
set(commit "0000000000000000000000000000000000000000")
set(dirty "false")
if(NOT DEFINED UPDATE_PROBATION_SECONDS OR UPDATE_PROBATION_SECONDS STREQUAL "")
  set(UPDATE_PROBATION_SECONDS 120)
endif()
if(NOT UPDATE_PROBATION_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "UPDATE_PROBATION_SECONDS must be a positive number of seconds, got "
                      "\"${UPDATE_PROBATION_SECONDS}\"")
endif()
if(DEFINED BUILD_ID AND NOT BUILD_ID STREQUAL "")
  string(LENGTH "${BUILD_ID}" id_length)
  if(NOT id_length EQUAL 55 OR NOT BUILD_ID MATCHES "^([0-9]+)-([0-9a-f]+)$")
    message(FATAL_ERROR "BUILD_ID must be 14 digits, \"-\" and 40 lower-case hex digits, got "
                        "\"${BUILD_ID}\"")
  endif()
  set(fixed_stamp "${CMAKE_MATCH_1}")
  set(commit "${CMAKE_MATCH_2}")
  string(LENGTH "${fixed_stamp}" stamp_length)
  if(NOT stamp_length EQUAL 14)
    message(FATAL_ERROR "BUILD_ID must be 14 digits, \"-\" and 40 lower-case hex digits, got "
                        "\"${BUILD_ID}\"")
  endif()
endif()
find_program(GIT git)
if(NOT fixed_stamp AND GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" len)
    if(len EQUAL 40)
      set(commit "${head}")
    endif()
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND NOT changes STREQUAL "")
    set(dirty "true")
  endif()
endif()

if(BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(profile "release")
else()
  set(profile "debug")
endif()

set(state "${commit} ${dirty} ${profile} ${UPDATE_PUBLIC_KEY} ${UPDATE_PROBATION_SECONDS} ${BUILD_ID}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL "// state: ${state}")
    return()
  endif()
endif()

if(fixed_stamp)
  set(stamp "${fixed_stamp}")
  string(REGEX REPLACE "^(....)(..)(..)(..)(..)(..)$" "\\1-\\2-\\3T\\4:\\5:\\6Z" built_at
         "${stamp}")
else()
  string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
  string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(WRITE "${OUTPUT}.tmp" "// state: ${state}
#include \"build_constants.hpp\"
namespace velmora::core::build_constants {
const char* const kBuildId = \"${stamp}-${commit}\";
const char* const kBuildProfile = \"${profile}\";
const char* const kBuiltAt = \"${built_at}\";
const char* const kCommit = \"${commit}\";
const bool kDirty = ${dirty};
const char* const kUpdatePublicKey = \"${UPDATE_PUBLIC_KEY}\";
const long long kUpdateProbationSeconds = ${UPDATE_PROBATION_SECONDS};
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
