# Compiling a folder of files into a program.
#
#   tolv_embed(<target> DIR <dir> NAMESPACE <ns> [PREFIX <path>]
#              [INTEGRITY <name> | NO_INTEGRITY] [EXTRA <path> <file> ...])
#
# adds to <target> a generated source that defines
#
#   std::span<const std::pair<std::string_view, std::string_view>> <ns>::EmbeddedFiles();
#
# one (path, bytes) pair per file of <dir>, sorted by path. Paths are relative
# to <dir> with "/" separators, preceded by "<PREFIX>/" when PREFIX is given.
# As with Go's embed, files and folders whose name starts with "." or "_" are
# left out.
#
# Unless NO_INTEGRITY is given, the generator also writes a build-integrity
# list (default name build-integrity.json) at the top of the folder: a JSON
# object {"files": {path: sha256 lower-case hex, ...}, "version": 1} with
# keys in ascending order and two-space indentation, covering every file but
# the list itself; the list is embedded with the other files. A file of that
# name in <dir> itself is ignored.
#
# EXTRA adds files from elsewhere (a system package's file, a file made by
# an earlier build step) as if they were <dir>/<path>: embedded and listed
# in the build-integrity list like the folder's own.
#
# The file list is globbed with CONFIGURE_DEPENDS, so adding or removing a file
# re-runs the configure step, and the generated source depends on every file,
# so editing one regenerates it.

set(TOLV_EMBED_GEN_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cpp)

function(_tolv_embed_generator)
  if(TARGET tolv_embed_gen)
    return()
  endif()
  add_executable(tolv_embed_gen ${TOLV_EMBED_GEN_SOURCE})
  target_compile_options(tolv_embed_gen PRIVATE ${TOLV_WARNINGS})
  target_link_libraries(tolv_embed_gen PRIVATE ext::crypto)
endfunction()

function(tolv_embed target)
  cmake_parse_arguments(ARG "NO_INTEGRITY" "DIR;NAMESPACE;PREFIX;INTEGRITY" "EXTRA" ${ARGN})
  if(NOT ARG_DIR OR NOT ARG_NAMESPACE)
    message(FATAL_ERROR "tolv_embed(${target}): DIR and NAMESPACE are required")
  endif()
  if(ARG_NO_INTEGRITY AND ARG_INTEGRITY)
    message(FATAL_ERROR "tolv_embed(${target}): INTEGRITY and NO_INTEGRITY exclude each other")
  endif()
  if(NOT ARG_INTEGRITY AND NOT ARG_NO_INTEGRITY)
    set(ARG_INTEGRITY build-integrity.json)
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "tolv_embed(${target}): ${dir} is not a folder")
  endif()
  _tolv_embed_generator()

  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*")
  set(files "")
  foreach(f IN LISTS found)
    if(f MATCHES "(^|/)[._]" OR (ARG_INTEGRITY AND f STREQUAL ARG_INTEGRITY))
      continue()
    endif()
    list(APPEND files "${f}")
  endforeach()
  list(SORT files)
  set(deps "")
  foreach(f IN LISTS files)
    list(APPEND deps "${dir}/${f}")
  endforeach()
  list(LENGTH ARG_EXTRA extra_len)
  math(EXPR extra_odd "${extra_len} % 2")
  if(extra_odd)
    message(FATAL_ERROR "tolv_embed(${target}): EXTRA takes pairs of <path> <file>")
  endif()
  set(extra_lines "")
  while(ARG_EXTRA)
    list(POP_FRONT ARG_EXTRA path file)
    if(path IN_LIST files OR path STREQUAL ARG_INTEGRITY)
      message(FATAL_ERROR "tolv_embed(${target}): ${path} is in ${dir} already")
    endif()
    list(APPEND extra_lines "${path}\t${file}")
    list(APPEND deps "${file}")
  endwhile()

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed")
  set(out_cpp "${out_dir}/embedded.cpp")
  set(outputs "${out_cpp}")
  set(args --out "${out_cpp}" --namespace "${ARG_NAMESPACE}" --dir "${dir}")
  if(ARG_PREFIX)
    list(APPEND args --prefix "${ARG_PREFIX}")
  endif()
  if(ARG_INTEGRITY)
    set(out_list "${out_dir}/${ARG_INTEGRITY}")
    list(APPEND outputs "${out_list}")
    list(APPEND args --integrity "${ARG_INTEGRITY}" --integrity-out "${out_list}")
  endif()

  # The names go through a list file so that a large folder never meets the
  # command-line length limit; the file is rewritten only when the list
  # changes, so that an unchanged folder is not embedded again.
  set(list_file "${out_dir}/files.txt")
  list(JOIN files "\n" content)
  string(APPEND content "\n")
  foreach(line IN LISTS extra_lines)
    string(APPEND content "${line}\n")
  endforeach()
  set(old "")
  if(EXISTS "${list_file}")
    file(READ "${list_file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${list_file}" "${content}")
  endif()

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND tolv_embed_gen ${args} --list "${list_file}"
    DEPENDS tolv_embed_gen "${list_file}" ${deps}
    COMMENT "Embedding ${ARG_DIR} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_cpp}")
  # Large files become long string literals.
  set_source_files_properties("${out_cpp}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
endfunction()
