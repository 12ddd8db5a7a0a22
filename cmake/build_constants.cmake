# Writes the build constants source. Called in script mode on every build.
set(commit "0000000000000000000000000000000000000000")
set(dirty "false")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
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

set(state "${commit} ${dirty} ${profile} ${UPDATE_PUBLIC_KEY}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL "// state: ${state}")
    return()
  endif()
endif()

string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}.tmp" "// state: ${state}
#include \"build_constants.hpp\"
namespace velmora::core::build_constants {
const char* const kBuildId = \"${stamp}-${commit}\";
const char* const kBuildProfile = \"${profile}\";
const char* const kBuiltAt = \"${built_at}\";
const char* const kCommit = \"${commit}\";
const bool kDirty = ${dirty};
const char* const kUpdatePublicKey = \"${UPDATE_PUBLIC_KEY}\";
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
