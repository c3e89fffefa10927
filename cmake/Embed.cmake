# velmora_embed(TARGET <target> NAME <Identifier> DIR <folder>)
#
# Compiles every file below <folder> into <target>. The generated source
# defines `const velmora::base::EmbeddedFS& velmora::embedded::<Identifier>()`,
# whose paths are relative to <folder> with forward slashes. Declare that
# function in the package that uses it. The source is regenerated whenever a
# file below the folder changes, is added or is removed.
set(VELMORA_EMBED_GEN ${CMAKE_CURRENT_LIST_DIR}/EmbedGen.cmake)

function(velmora_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;DIR" "" ${ARGN})
  get_filename_component(dir ${E_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cc)
  # The list of files is a dependency of its own: removing a file (or adding
  # one with an old timestamp) changes no remaining file's time, yet must
  # regenerate. file(CONFIGURE) rewrites the list only when it changes.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.files)
  string(REPLACE ";" "\n" listing "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listing}\n" @ONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_NAME} -DDIR=${dir} -DOUT=${out} -P ${VELMORA_EMBED_GEN}
    DEPENDS ${files} ${list_file} ${VELMORA_EMBED_GEN}
    COMMENT "Embedding ${E_DIR} as ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
