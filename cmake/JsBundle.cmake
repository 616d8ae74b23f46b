# One browser script from a tree of CommonJS modules.
#
#   tolv_js_bundle(<output.js> ROOT <dir> EXPORT <name>=<path> [<name>=<path> ...])
#
# adds a build step that writes <output.js> (a path in the build tree): an
# ES module holding every module reachable from the exported ones by
# relative require calls, with `export const <name>` for each export (the
# module.exports of <path>, relative to ROOT). Debian packages some browser
# libraries only as Node modules (node-*); this is how the web workbench
# ships them. The step re-runs when any .js file of ROOT changes; a require
# the bundle cannot answer fails the build (js_bundle_gen.cpp says which).

set(TOLV_JS_BUNDLE_GEN_SOURCE ${CMAKE_CURRENT_LIST_DIR}/js_bundle_gen.cpp)

function(tolv_js_bundle output)
  cmake_parse_arguments(ARG "" "ROOT" "EXPORT" ${ARGN})
  if(NOT ARG_ROOT OR NOT ARG_EXPORT)
    message(FATAL_ERROR "tolv_js_bundle(${output}): ROOT and EXPORT are required")
  endif()
  if(NOT IS_DIRECTORY "${ARG_ROOT}")
    message(FATAL_ERROR "tolv_js_bundle(${output}): ${ARG_ROOT} is not a folder "
                        "(scripts/install-deps installs the package that holds it)")
  endif()
  if(NOT TARGET tolv_js_bundle_gen)
    add_executable(tolv_js_bundle_gen ${TOLV_JS_BUNDLE_GEN_SOURCE})
    target_compile_options(tolv_js_bundle_gen PRIVATE ${TOLV_WARNINGS})
  endif()
  file(GLOB_RECURSE deps CONFIGURE_DEPENDS "${ARG_ROOT}/*.js")
  set(args --root "${ARG_ROOT}" --out "${output}")
  foreach(e IN LISTS ARG_EXPORT)
    list(APPEND args --export "${e}")
  endforeach()
  get_filename_component(out_dir "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND tolv_js_bundle_gen ${args}
    DEPENDS tolv_js_bundle_gen ${deps}
    COMMENT "Bundling ${ARG_ROOT} into ${output}"
    VERBATIM)
endfunction()
