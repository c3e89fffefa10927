# Precompiled headers. Every library and program includes the same prefix of
# heavy third-party and standard headers (nlohmann-json alone costs seconds
# per translation unit), compiled once into velmora_pch and reused by every
# target; test programs reuse velmora_test_pch, which adds GoogleTest and
# GoogleMock. Reusing one header requires the same compile flags everywhere,
# which the top-level options give. Off with -DVELMORA_PCH=OFF, for instance
# to see that each file includes what it uses.
option(VELMORA_PCH "Precompile the heavy third-party and standard headers" ON)

option(VELMORA_UNITY_TESTS "Compile each test program's sources in batches" OFF)

set(VELMORA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(VELMORA_TEST_PCH_HEADERS ${VELMORA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Test programs find the tree, the built programs and the fakes through these.
set(VELMORA_TEST_DEFINITIONS
  VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VELMORA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VELMORA_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes")

# velmora_precompiled_headers(): call once, after the global compile options
# and before the first package.
function(velmora_precompiled_headers)
  if(NOT VELMORA_PCH)
    return()
  endif()
  # GCC before 13 drops "#pragma GCC diagnostic" from a precompiled header, so
  # the false positives libstdc++ silences that way in <string> (string
  # concatenation seen as out of bounds) would be reported in our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  set(stub ${CMAKE_BINARY_DIR}/velmora_pch_stub.cc)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Compiled only to build the precompiled header.\n")
  add_library(velmora_pch OBJECT ${stub})
  target_link_libraries(velmora_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(velmora_pch PRIVATE ${VELMORA_PCH_HEADERS})
  add_library(velmora_test_pch OBJECT ${stub})
  target_link_libraries(velmora_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock)
  target_compile_definitions(velmora_test_pch PRIVATE ${VELMORA_TEST_DEFINITIONS})
  target_precompile_headers(velmora_test_pch PRIVATE ${VELMORA_TEST_PCH_HEADERS})
endfunction()

# velmora_test_program(target): what every test program shares: the
# definitions that locate the tree, the test precompiled header, and unity
# batches when VELMORA_UNITY_TESTS is on.
function(velmora_test_program target)
  target_compile_definitions(${target} PRIVATE ${VELMORA_TEST_DEFINITIONS})
  velmora_use_pch(${target} TEST)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELMORA_UNITY_TESTS})
endfunction()

# velmora_use_pch(target [TEST]): the target's sources start from the shared
# precompiled header (the test one with TEST).
function(velmora_use_pch target)
  cmake_parse_arguments(U "TEST" "" "" ${ARGN})
  if(NOT VELMORA_PCH)
    return()
  endif()
  if(U_TEST)
    target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM velmora_pch)
  endif()
endfunction()

# velmora_package([DEPS targets...] [LIBS libs...] [TEST_DEPS targets...] [TEST_DATA_DIR dir])
#
# Declares the package in the current folder: a static library
# velmora_<path_with_underscores> from every *.cc beside this file (tests and
# main.cc excluded), and, when *_test.cc files exist, one GoogleTest program
# velmora_<name>_test registered with CTest. DEPS are our own package targets
# and third-party targets the package's headers expose; LIBS are private.
function(velmora_package)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(name velmora_${rel})

  file(GLOB all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs "")
  set(test_srcs "")
  foreach(f IN LISTS all_srcs)
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_srcs ${f})
    elseif(NOT f MATCHES "/main\\.cc$")
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()

  if(lib_srcs)
    add_library(${name} STATIC ${lib_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_LIBS})
    velmora_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS} ${P_LIBS})
  endif()

  if(test_srcs AND BUILD_TESTING)
    add_executable(${name}_test ${test_srcs})
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_test PRIVATE ${name} ${P_LIBS} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    velmora_test_program(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120)
  endif()
  set(VELMORA_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()
