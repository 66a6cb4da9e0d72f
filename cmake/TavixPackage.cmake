# One folder is one package: a static library built from every .cpp beside the
# folder's CMakeLists.txt except *_test.cpp, and one test program built from the
# *_test.cpp files, a group of them at a time (cmake/TavixUnity.cmake). The
# target name is the folder path below src/ with "/" replaced by "_"
# (src/core/repo -> core_repo), so link lines show the layering.
#
#   tavix_package([UNITY] DEPS <targets...> [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                 [EXCLUDE <files...>] [EXTRA_SOURCES <files...>] [TEST_SECONDS <s>])
# EXCLUDE keeps files (such as a program's main.cpp) out of the library;
# EXTRA_SOURCES adds files from elsewhere (generated ones), each compiled on
# its own.
# TEST_SECONDS is about the time the test program takes, sanitized
# (10 when not given); it sets how many shards CTest runs it in
# (cmake/TavixTests.cmake).
# UNITY compiles the library a group of files at a time too, for packages
# whose files each spend most of their compile on the same large headers (the
# command tree's files took 17 s each, sanitized); their files then share
# their anonymous namespaces, as a test program's do.
# Include roots. Code includes headers by their path below src/ (or below
# tests/ for the test fixtures). Instead of src/ itself, every target compiles
# against a folder of links in the build folder that holds only the folders
# src/layering.txt lets its area include, so an include the rules forbid does
# not compile. A package offers its own headers to what links it through a root
# that holds only its own folder.
set(TAVIX_INCLUDE_ROOTS "${PROJECT_BINARY_DIR}/include-roots")
include("${CMAKE_CURRENT_LIST_DIR}/TavixUnity.cmake")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/layering.txt")

# Sets out_rule, out_allowed and out_denied to the rule of src/layering.txt
# that governs `path` (a folder relative to the source tree): the longest
# matching folder, or the shortest with SHORTEST (unit tests follow their
# area's rule). FIXTURES adds the folders the "fixtures" line lists.
function(tavix_layering_rule path out_rule out_allowed out_denied)
  cmake_parse_arguments(RULE "SHORTEST;FIXTURES" "" "" ${ARGN})
  file(STRINGS "${PROJECT_SOURCE_DIR}/src/layering.txt" lines)
  set(chosen "")
  set(fixtures "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^([^:]+):(.*)$")
      continue()
    endif()
    string(STRIP "${CMAKE_MATCH_1}" folder)
    set(rest "${CMAKE_MATCH_2}")
    string(FIND "${rest}" "-" dash)
    if(dash EQUAL -1)
      set(allowed "${rest}")
      set(denied "")
    else()
      string(SUBSTRING "${rest}" 0 ${dash} allowed)
      math(EXPR after "${dash} + 1")
      string(SUBSTRING "${rest}" ${after} -1 denied)
    endif()
    separate_arguments(allowed UNIX_COMMAND "${allowed}")
    separate_arguments(denied UNIX_COMMAND "${denied}")
    if(folder STREQUAL "fixtures")
      set(fixtures ${allowed})
      continue()
    endif()
    if(NOT (path STREQUAL folder OR path MATCHES "^${folder}/"))
      continue()
    endif()
    string(LENGTH "${folder}" length)
    if(chosen STREQUAL "" OR (RULE_SHORTEST AND length LESS chosen_length)
       OR (NOT RULE_SHORTEST AND length GREATER chosen_length))
      set(chosen "${folder}")
      set(chosen_length ${length})
      set(chosen_allowed ${allowed} ${folder})
      set(chosen_denied ${denied})
    endif()
  endforeach()
  if(chosen STREQUAL "")
    message(FATAL_ERROR "src/layering.txt has no rule for ${path}")
  endif()
  if(RULE_FIXTURES)
    list(APPEND chosen_allowed ${fixtures})
  endif()
  set(${out_rule} "${chosen}" PARENT_SCOPE)
  set(${out_allowed} ${chosen_allowed} PARENT_SCOPE)
  set(${out_denied} ${chosen_denied} PARENT_SCOPE)
endfunction()

# Links `folder` (relative to the source tree) into the root under its path
# below src/ or tests/, leaving out the folders in `denied`: a folder that
# holds a denied one becomes a real folder of links to its other entries.
function(tavix_link_into_root root folder denied)
  string(REGEX REPLACE "^(src|tests)/" "" name "${folder}")
  set(link "${root}/${name}")
  if(EXISTS "${link}" OR IS_SYMLINK "${link}")
    return()
  endif()
  set(inside FALSE)
  foreach(d IN LISTS denied)
    if(d STREQUAL folder)
      return()
    endif()
    if(d MATCHES "^${folder}/")
      set(inside TRUE)
    endif()
  endforeach()
  if(NOT inside)
    get_filename_component(parent "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${link}" SYMBOLIC)
    return()
  endif()
  file(MAKE_DIRECTORY "${link}")
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${PROJECT_SOURCE_DIR}/${folder}" "${PROJECT_SOURCE_DIR}/${folder}/*")
  foreach(entry IN LISTS entries)
    tavix_link_into_root("${root}" "${folder}/${entry}" "${denied}")
  endforeach()
endfunction()

# Gives `target` (PRIVATE) the include root of the rule that governs the
# folder `path`; the roots are made afresh once per configuration.
function(tavix_area_includes target path)
  tavix_layering_rule("${path}" rule allowed denied ${ARGN})
  set(key ${rule} ${ARGN})
  list(JOIN key "_" key)
  string(MAKE_C_IDENTIFIER "${key}" key)
  set(root "${TAVIX_INCLUDE_ROOTS}/areas/${key}")
  get_property(made GLOBAL PROPERTY TAVIX_INCLUDE_ROOTS_MADE)
  if(NOT key IN_LIST made)
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}")
    foreach(folder IN LISTS allowed)
      tavix_link_into_root("${root}" "${folder}" "${denied}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY TAVIX_INCLUDE_ROOTS_MADE "${key}")
  endif()
  target_include_directories(${target} PRIVATE "${root}")
endfunction()

function(tavix_package)
  cmake_parse_arguments(PKG "UNITY" "TEST_SECONDS" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" target "${rel}")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(excluded IN LISTS PKG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(PKG_UNITY)
    tavix_unity_sources(sources ${target} ${sources})
  endif()
  add_library(${target} STATIC ${sources} ${PKG_EXTRA_SOURCES})
  if(TAVIX_FUZZ_TARGETS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set(own_root "${TAVIX_INCLUDE_ROOTS}/packages/${target}")
  file(REMOVE_RECURSE "${own_root}")
  tavix_link_into_root("${own_root}" "src/${rel}" "")
  target_include_directories(${target} PUBLIC "${own_root}")
  tavix_area_includes(${target} "src/${rel}")
  target_link_libraries(${target} PUBLIC ${PKG_DEPS} PRIVATE ${PKG_PRIVATE_DEPS})
  set(TAVIX_PACKAGE_TARGET ${target} PARENT_SCOPE)
  if(TAVIX_BUILD_TESTS AND tests)
    tavix_unity_sources(test_sources ${target}_test ${tests})
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    tavix_area_includes(${target}_test "src/${rel}" SHORTEST FIXTURES)
    tavix_gtests(${target}_test SECONDS ${PKG_TEST_SECONDS} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                 ENVIRONMENT "TAVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
