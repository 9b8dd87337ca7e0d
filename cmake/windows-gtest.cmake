# GoogleTest and gmock for the Windows tree, built with the cross compiler from Debian's sources
# (libgtest-dev's libraries are Linux ones). Gives the targets find_package(GTest) gives:
# GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main.
#
# Tests are discovered when CTest runs them, never at build time, so the build runs no .exe:
#   include(GoogleTest)
#   gtest_discover_tests(name DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
# or call provar_windows_gtest_discover(name ...) below. CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE
# is set here to PRE_TEST as well, so existing gtest_discover_tests() calls need no change.
include_guard(GLOBAL)

set(PROVAR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources to build for the Windows tree")
if(NOT EXISTS ${PROVAR_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${PROVAR_GTEST_SOURCE_DIR} "
                      "(Debian package googletest; scripts/install-deps.sh installs it)")
endif()

# Build only; nothing of GoogleTest is installed or packaged with the station.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_build_tests OFF CACHE BOOL "" FORCE)
set(gmock_build_tests OFF CACHE BOOL "" FORCE)
add_subdirectory(${PROVAR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)

foreach(lib gtest gtest_main gmock gmock_main)
  # Not our code: its warnings must not fail a build made with warnings as errors.
  target_compile_options(${lib} PRIVATE -w)
  # Consumers see GoogleTest's headers as system headers, as with the Linux package.
  get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${lib} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
endforeach()

include(GoogleTest)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# gtest_discover_tests() for a Windows test program: listed under Wine when CTest starts it.
function(provar_windows_gtest_discover target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()
