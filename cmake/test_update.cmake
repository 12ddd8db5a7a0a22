# Two builds of the worker for the self-update tests that run real executables: A and a later B,
# each src/main.cpp and vlmr_core with build constants of its own (a fixed build id, the public key
# of a test key pair and a short update probation), as build/test-update/{A,B}/gpu-velmora-worker,
# and B signed as a release of its build id. The key pair is made once by minisign at configure
# time and kept across re-configures; without minisign nothing is built and those tests skip.
# Included by tests/CMakeLists.txt once test_run exists: only that binary depends on A and B, so
# the two extra links happen only when it is built. build/gpu-velmora-worker never sees this key.

set(VLMR_TEST_UPDATE_DIR ${CMAKE_BINARY_DIR}/test-update)
set(VLMR_TEST_UPDATE_MINISIGN /usr/bin/minisign)
set(VLMR_TEST_UPDATE_BUILD_A "20250101000000-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
set(VLMR_TEST_UPDATE_BUILD_B "20250102000000-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")
# Long enough that the first start of B is seen as "fresh", short enough for a test to wait.
set(VLMR_TEST_UPDATE_PROBATION_SECONDS 3)

function(vlmr_test_update_key out_pubkey)
  set(secret ${VLMR_TEST_UPDATE_DIR}/test.key)
  set(public ${VLMR_TEST_UPDATE_DIR}/test.pub)
  if(NOT EXISTS ${secret} OR NOT EXISTS ${public})
    file(MAKE_DIRECTORY ${VLMR_TEST_UPDATE_DIR})
    file(REMOVE ${secret} ${public})
    execute_process(
      COMMAND ${VLMR_TEST_UPDATE_MINISIGN} -G -W -p ${public} -s ${secret}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "minisign -G cannot make the self-update test key pair in "
                          "${VLMR_TEST_UPDATE_DIR}: ${out}${err}")
    endif()
  endif()
  # A .pub file is an untrusted comment line and the key's base64 line.
  file(STRINGS ${public} lines)
  list(FILTER lines EXCLUDE REGEX "^untrusted comment:")
  list(GET lines 0 VLMR_UPDATE_PUBKEY)
  include(${CMAKE_SOURCE_DIR}/cmake/check_pubkey.cmake)
  set(${out_pubkey} ${VLMR_UPDATE_PUBKEY} PARENT_SCOPE)
endfunction()

if(EXISTS ${VLMR_TEST_UPDATE_MINISIGN})
  vlmr_test_update_key(vlmr_test_update_pubkey)

  # main.cpp is compiled once for both.
  add_library(vlmr_test_update_main OBJECT ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(vlmr_test_update_main PRIVATE vlmr_core)
  set_target_properties(vlmr_test_update_main PROPERTIES UNITY_BUILD OFF)
  vlmr_warnings(vlmr_test_update_main)

  foreach(name IN ITEMS A B)
    string(TOLOWER ${name} lower)
    set(dir ${VLMR_TEST_UPDATE_DIR}/${name})
    set(constants ${dir}/build_constants.cpp)
    add_custom_command(
      OUTPUT ${constants}
      COMMAND ${CMAKE_COMMAND}
              -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
              -DOUTPUT=${constants}
              -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
              -DUPDATE_PUBLIC_KEY=${vlmr_test_update_pubkey}
              -DBUILD_ID=${VLMR_TEST_UPDATE_BUILD_${name}}
              -DUPDATE_PROBATION_SECONDS=${VLMR_TEST_UPDATE_PROBATION_SECONDS}
              -P ${CMAKE_SOURCE_DIR}/cmake/build_constants.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/build_constants.cmake ${VLMR_TEST_UPDATE_DIR}/test.pub
      COMMENT "build constants of self-update test build ${name}")
    set(target vlmr_test_update_${lower})
    add_executable(${target} ${constants})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE vlmr_test_update_main vlmr_core)
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME gpu-velmora-worker
      RUNTIME_OUTPUT_DIRECTORY ${dir}
      UNITY_BUILD OFF)
  endforeach()

  add_custom_command(TARGET vlmr_test_update_b POST_BUILD
    COMMAND ${VLMR_TEST_UPDATE_MINISIGN} -S -s ${VLMR_TEST_UPDATE_DIR}/test.key
            -m $<TARGET_FILE:vlmr_test_update_b>
            -t "gpu-velmora-worker@${VLMR_TEST_UPDATE_BUILD_B}"
    COMMENT "signing self-update test build B"
    VERBATIM)

  add_dependencies(test_run vlmr_test_update_a vlmr_test_update_b)
  target_compile_definitions(test_run PRIVATE VLMR_TEST_UPDATE_BUILDS_MADE
    VLMR_TEST_UPDATE_BUILD_A="${VLMR_TEST_UPDATE_BUILD_A}"
    VLMR_TEST_UPDATE_BUILD_B="${VLMR_TEST_UPDATE_BUILD_B}")
endif()
