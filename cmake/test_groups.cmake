# Run by ctest (TEST_INCLUDE_FILES), not by the configure step: registers a test program's tests as
# groups, each one process that runs up to VLMR_GROUP_SIZE tests of one suite. Starting a process
# costs more than most tests (under the sanitizers, the shadow memory's page faults and the leak
# check at exit; a container engine for tests that need one), so fewer processes make the run
# shorter; and a group keeps a suite's tests in order while the groups of long suites still run
# side by side.
#
# Expects VLMR_GROUP_PROGRAM, VLMR_GROUP_NAME, VLMR_GROUP_DIR (working directory),
# VLMR_GROUP_LIST (the cached listing), VLMR_GROUP_SIZE, VLMR_GROUP_TIMEOUT and
# VLMR_GROUP_COST_PER_TEST (ctest starts the groups of highest cost first).

if(NOT EXISTS "${VLMR_GROUP_PROGRAM}")
  add_test(${VLMR_GROUP_NAME}_NOT_BUILT ${VLMR_GROUP_NAME}_NOT_BUILT)
  return()
endif()

if(NOT EXISTS "${VLMR_GROUP_LIST}" OR NOT "${VLMR_GROUP_LIST}" IS_NEWER_THAN "${VLMR_GROUP_PROGRAM}")
  execute_process(COMMAND "${VLMR_GROUP_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${VLMR_GROUP_DIR}"
                  TIMEOUT 60
                  OUTPUT_VARIABLE listing
                  ERROR_QUIET
                  RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    # A program that cannot list its tests fails as one test that lists them again.
    add_test(${VLMR_GROUP_NAME}_NOT_LISTED "${VLMR_GROUP_PROGRAM}" --gtest_list_tests)
    set_tests_properties(${VLMR_GROUP_NAME}_NOT_LISTED PROPERTIES
                         WORKING_DIRECTORY "${VLMR_GROUP_DIR}" TIMEOUT 60)
    return()
  endif()
  file(WRITE "${VLMR_GROUP_LIST}" "${listing}")
endif()

file(STRINGS "${VLMR_GROUP_LIST}" lines)
# Suites in their order, each with its tests ("Suite.Test" filters).
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # Comments of typed and parameterized tests ("  # GetParam() = ...") are not part of a name.
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^  (.+)$")
    set(test "${CMAKE_MATCH_1}")
    if(suite STREQUAL "" OR test MATCHES "^DISABLED_")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND "tests_${key}" "${suite}.${test}")
  elseif(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(tests ${tests_${key}})
  list(LENGTH tests count)
  if(count EQUAL 0)
    continue()
  endif()
  # Groups of even size, at most VLMR_GROUP_SIZE tests each.
  math(EXPR groups "(${count} + ${VLMR_GROUP_SIZE} - 1) / ${VLMR_GROUP_SIZE}")
  math(EXPR per_group "(${count} + ${groups} - 1) / ${groups}")
  set(index 0)
  set(group 1)
  while(index LESS count)
    list(SUBLIST tests ${index} ${per_group} members)
    list(LENGTH members size)
    list(JOIN members ":" filter)
    # Two programs may have suites of one name: the program's name keeps the tests' apart.
    if(groups EQUAL 1)
      set(name "${VLMR_GROUP_NAME}/${suite}")
    else()
      set(name "${VLMR_GROUP_NAME}/${suite}:${group}")
    endif()
    add_test("${name}" "${VLMR_GROUP_PROGRAM}" "--gtest_filter=${filter}")
    # A group's time is its tests' one after the other; more tests start earlier. No skip
    # expression: one skipped test would hide its group's failures.
    math(EXPR cost "${size} * ${VLMR_GROUP_COST_PER_TEST}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${VLMR_GROUP_DIR}"
                         TIMEOUT ${VLMR_GROUP_TIMEOUT} COST ${cost})
    math(EXPR index "${index} + ${per_group}")
    math(EXPR group "${group} + 1")
  endwhile()
endforeach()
