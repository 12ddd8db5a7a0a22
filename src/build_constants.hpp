// Constants fixed when the executable is built; the definitions are generated
// into the build tree (see cmake/build_constants.cmake).
#pragma once

namespace velmora::core::build_constants {
extern const char* const kBuildId;
extern const char* const kBuildProfile;
extern const char* const kBuiltAt;
extern const char* const kCommit;
extern const bool kDirty;
extern const char* const kUpdatePublicKey;
// 120 in every build of the product; only the self-update tests' own executables are built with
// a shorter probation.
extern const long long kUpdateProbationSeconds;
}  // namespace velmora::core::build_constants
