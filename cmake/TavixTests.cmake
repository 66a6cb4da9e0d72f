# Registers a GoogleTest program with CTest as a few shards, each one
# process that runs its share of the program's tests (GoogleTest's own
# sharding). A sanitized test process costs a tenth of a second or more to
# start and end before it runs anything, which over two thousand tests was a
# fifth of CTest's processor time; a shard pays it once.
#
#   tavix_gtests(<target> [SECONDS <s>] [PREFIX <p>] [FILTER <gtest filter>]
#                [WORKING_DIRECTORY <dir>] [ENVIRONMENT <var=value>...])
#
# SECONDS is about the time the whole program takes in the sanitized build
# (its processor time, or its waiting where it mostly waits for timeouts); it
# sets the number of shards (one per 15 s) and their CTest cost, so CTest
# starts the heaviest first and a run does not end waiting for one long
# shard. Each shard writes its results as XML into
# <build>/Testing/gtest/ and carries the CTest label gtest-shard;
# scripts/run-tests counts its cases one by one from those results, and a
# shard that leaves none, or runs no case, fails there (a FILTER that names
# none of the program's cases, more SECONDS than the cases make shards for).
#
# Disabled cases (DISABLED_ names) run and count like any other: a name is no
# reason to leave a test out of every run, and a case that is run is counted
# by its result without exceptions. A case that cannot run somewhere says
# why with GTEST_SKIP.
#
# -DTAVIX_TEST_PER_CASE=ON registers every test case as a CTest test of its
# own instead (slower in all, handy for `ctest -R` on one case); CTest then
# leaves disabled cases out (and scripts/run-tests counts them skipped).
option(TAVIX_TEST_PER_CASE "One CTest test per GoogleTest case instead of shards per program" OFF)
set(TAVIX_GTEST_RESULTS "${PROJECT_BINARY_DIR}/Testing/gtest")

function(tavix_gtests target)
  cmake_parse_arguments(T "" "SECONDS;PREFIX;FILTER;WORKING_DIRECTORY" "ENVIRONMENT" ${ARGN})
  if(NOT T_SECONDS)
    set(T_SECONDS 10)
  endif()
  set(args --gtest_also_run_disabled_tests)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(T_FILTER)
    list(APPEND args "--gtest_filter=${T_FILTER}")
  endif()
  if(TAVIX_TEST_PER_CASE)
    gtest_discover_tests(${target} TEST_PREFIX "${T_PREFIX}" TEST_FILTER "${T_FILTER}" DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY "${T_WORKING_DIRECTORY}"
                         PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}" TIMEOUT 1500)
    return()
  endif()
  math(EXPR shards "(${T_SECONDS} + 14) / 15")
  math(EXPR cost "(${T_SECONDS} + ${shards} - 1) / ${shards}")
  foreach(index RANGE 1 ${shards})
    set(name "${T_PREFIX}${target}.${index}of${shards}")
    math(EXPR zero_based "${index} - 1")
    add_test(NAME ${name} COMMAND ${target} ${args} WORKING_DIRECTORY "${T_WORKING_DIRECTORY}")
    set(environment ${T_ENVIRONMENT} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${zero_based}
                    "GTEST_OUTPUT=xml:${TAVIX_GTEST_RESULTS}/${name}.xml")
    set_tests_properties(${name} PROPERTIES
      LABELS gtest-shard
      ENVIRONMENT "${environment}"
      COST ${cost}
      TIMEOUT 1500)
  endforeach()
endfunction()
