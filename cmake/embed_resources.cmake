# vorlen_embed_resources(<target> <res-file> [DEPENDS <targets>...]): carries a compiled resource file
# (.res records) in <target>. Host build: the file's bytes become the ELF section ".winres", which the
# host layer reads when the library is opened as a data file. Windows build: the file is converted to
# an object and linked, as resource compilers' output always is. DEPENDS names targets that produce
# the .res file in another directory.
function(vorlen_embed_resources target res_file)
  cmake_parse_arguments(PARSE_ARGV 2 embed "" "" "DEPENDS")
  get_filename_component(res_file "${res_file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(res_name "${res_file}" NAME_WE)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources")

  if(WIN32)
    set(object "${out_dir}/${res_name}.res.obj")
    add_custom_command(OUTPUT "${object}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      COMMAND ${CMAKE_RC_COMPILER} -J res -O coff -i "${res_file}" -o "${object}"
      DEPENDS "${res_file}" ${embed_DEPENDS}
      COMMENT "Converting ${res_name}.res for ${target}"
      VERBATIM)
    set_source_files_properties("${object}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    target_sources(${target} PRIVATE "${object}")
  else()
    # The section is allocated and marked retained ("R"), so neither the linker's garbage collection
    # nor stripping drops it although no code refers to it.
    set(source "${out_dir}/${res_name}_winres.c")
    file(CONFIGURE OUTPUT "${source}" CONTENT
"/* Generated: carries ${res_name}.res in the .winres section. */
__asm__(\".section .winres,\\\"aR\\\",@progbits\\n\"
        \".balign 4\\n\"
        \".incbin \\\"@res_file@\\\"\\n\"
        \".previous\\n\");
" @ONLY)
    set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${res_file}" GENERATED TRUE)
    # Listing the .res file too makes a custom command of this directory that writes it run first.
    target_sources(${target} PRIVATE "${source}" "${res_file}")
  endif()
  if(embed_DEPENDS)
    add_dependencies(${target} ${embed_DEPENDS})
  endif()
endfunction()
