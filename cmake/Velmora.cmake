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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS} ${P_LIBS})
  endif()

  if(test_srcs AND BUILD_TESTING)
    add_executable(${name}_test ${test_srcs})
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_test PRIVATE ${name} ${P_LIBS} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELMORA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      VELMORA_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120)
  endif()
  set(VELMORA_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()
