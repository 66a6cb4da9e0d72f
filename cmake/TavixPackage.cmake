# One folder is one package: a static library built from every .cpp beside the
# folder's CMakeLists.txt except *_test.cpp, and one test program built from the
# *_test.cpp files. The target name is the folder path below src/ with "/"
# replaced by "_" (src/core/repo -> core_repo), so link lines show the layering.
#
#   tavix_package(DEPS <targets...> [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                 [EXCLUDE <files...>])
# EXCLUDE keeps files (such as a program's main.cpp) out of the library.
function(tavix_package)
  cmake_parse_arguments(PKG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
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
  add_library(${target} STATIC ${sources} ${PKG_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${PKG_DEPS} PRIVATE ${PKG_PRIVATE_DEPS})
  set(TAVIX_PACKAGE_TARGET ${target} PARENT_SCOPE)
  if(TAVIX_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      PROPERTIES ENVIRONMENT "TAVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVIX_BINARY_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
