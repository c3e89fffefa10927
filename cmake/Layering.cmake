# velmora_layering_check()
#
# Call once, at the end of the top-level CMakeLists.txt, when every target
# exists. Writes ${CMAKE_BINARY_DIR}/layering.json: for each target built
# from this tree, its type, source folder, sources and the libraries it
# declares (all of them, and the public ones a consumer inherits). Registers
# the CTest test "layering", which runs scripts/check_layering.py over that
# file: every #include of another package or of a third-party library must be
# a dependency the including file's target declares. "layering_check_cases"
# runs the script's own cases.

function(_velmora_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_velmora_json_list out)
  set(items "")
  foreach(v IN LISTS ARGN)
    _velmora_json_string(s "${v}")
    list(APPEND items "${s}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(_velmora_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _velmora_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velmora_layering_check)
  _velmora_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(entries "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    set(sources "")
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${t} SOURCES)
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(public ${t} INTERFACE_LINK_LIBRARIES)
    foreach(v sources links public)
      if(NOT ${v})
        set(${v} "")
      endif()
    endforeach()
    _velmora_json_string(j_name "${t}")
    _velmora_json_string(j_type "${type}")
    _velmora_json_string(j_dir "${dir}")
    _velmora_json_list(j_sources ${sources})
    _velmora_json_list(j_links ${links})
    _velmora_json_list(j_public ${public})
    list(APPEND entries
      "    {\"name\": ${j_name}, \"type\": ${j_type}, \"source_dir\": ${j_dir},\n     \"sources\": ${j_sources},\n     \"link_libraries\": ${j_links},\n     \"interface_link_libraries\": ${j_public}}")
  endforeach()
  list(JOIN entries ",\n" body)
  _velmora_json_string(j_root "${PROJECT_SOURCE_DIR}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layering.json
    CONTENT "{\"source_root\": ${j_root},\n  \"targets\": [\n${body}\n  ]}\n" @ONLY)

  if(BUILD_TESTING)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME layering
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check_layering.py
              ${CMAKE_BINARY_DIR}/layering.json)
    add_test(NAME layering_check_cases
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check_layering_test.py)
  endif()
endfunction()
