# The outside libraries of the packages, found once for the whole build.
# Each is the global target ext::<name>; a package links that target and
# never finds the same library again on its own.
#
# TOLV_STATIC_LIBS (on by default in a Release build without sanitizers)
# links the programs against the static archives that Debian's -dev packages
# ship: a start then maps, relocates and looks symbols up in a handful of
# shared objects instead of twenty. An archive brings the libraries it needs
# itself (pkg-config --static); a library with no archive stays shared, and
# so do the C library's parts (libc, libm, libpthread, libdl, librt: name
# services and dlopen). Debug and sanitized builds link the shared libraries:
# the sanitizers expect them, and each test program links faster.
#
# Programs that load no shared C++ library then take the C++ runtime
# (libstdc++, libgcc) statically too. A shared C++ library (qpdf, WebKitGTK,
# protobuf) is marked with tolv_shared_cxx_runtime(), which keeps the shared
# runtime in every program that links it: one runtime per process, since the
# program and the library hand each other C++ objects and exceptions.
#
# The symbols of the archives stay private to each program
# (--exclude-libs): a shared library that loads its own copy of one of them
# (libssh's libcrypto, libarchive's zlib) keeps calling that copy instead of
# binding to the program's.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TOLV_SANITIZE)
  set(_tolv_static_default ON)
else()
  set(_tolv_static_default OFF)
endif()
option(TOLV_STATIC_LIBS "Link the programs against the static archives of outside libraries" ${_tolv_static_default})

# Parts of the C library: always shared.
set(_TOLV_SYSTEM_LIBS c m dl pthread rt)

# tolv_outside_library(<name> <pkg-config module> [SHARED])
#   the target ext::<name>: the module's include folders, compile flags and
#   libraries; with TOLV_STATIC_LIBS its static archive and those of what it
#   needs, unless SHARED or the module ships no archive. A library the
#   archive needs that is itself an ext:: target links as that target, so
#   that each archive is named once, after everything that uses it.
function(tolv_outside_library name module)
  cmake_parse_arguments(ARG "SHARED" "" "" ${ARGN})
  set(p _TOLV_EXT_${name})
  pkg_check_modules(${p} REQUIRED QUIET ${module})
  list(GET ${p}_LIBRARIES 0 own)
  set_property(GLOBAL PROPERTY TOLV_EXT_LIB_${own} ${name})

  set(static OFF)
  if(TOLV_STATIC_LIBS AND NOT ARG_SHARED)
    find_library(TOLV_ARCHIVE_${own} NAMES lib${own}.a HINTS ${${p}_STATIC_LIBRARY_DIRS})
    if(TOLV_ARCHIVE_${own})
      set(static ON)
    else()
      message(STATUS "${module}: no static archive, linked shared")
    endif()
  endif()

  set(libs)
  if(static)
    foreach(lib IN LISTS ${p}_STATIC_LIBRARIES)
      get_property(ext GLOBAL PROPERTY TOLV_EXT_LIB_${lib})
      if(lib STREQUAL own)
        # The target's own archive (IMPORTED_LOCATION below).
      elseif(lib IN_LIST _TOLV_SYSTEM_LIBS)
        list(APPEND libs ${lib})
      elseif(ext AND NOT ext STREQUAL name)
        list(APPEND libs ext::${ext})
      else()
        find_library(TOLV_ARCHIVE_${lib} NAMES lib${lib}.a HINTS ${${p}_STATIC_LIBRARY_DIRS})
        if(TOLV_ARCHIVE_${lib})
          list(APPEND libs ${TOLV_ARCHIVE_${lib}})
        else()
          list(APPEND libs ${lib})
        endif()
      endif()
    endforeach()
    list(APPEND libs ${${p}_STATIC_LDFLAGS_OTHER})
  else()
    list(APPEND libs ${${p}_LINK_LIBRARIES} ${${p}_LDFLAGS_OTHER})
  endif()
  list(REMOVE_DUPLICATES libs)

  if(static)
    # An imported archive, so that the link line names what it needs after it.
    add_library(ext::${name} STATIC IMPORTED GLOBAL)
    set_target_properties(ext::${name} PROPERTIES IMPORTED_LOCATION ${TOLV_ARCHIVE_${own}})
  else()
    add_library(ext::${name} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(ext::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${p}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${p}_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

# tolv_shared_cxx_runtime(<target>...)
#   a shared library written in C++: every program that links it, however
#   deeply, links the shared C++ runtime. It is named among the target's
#   libraries, and so comes on the link line before the static runtime that
#   the compiler adds at its end: the program binds to the shared one, and
#   nothing of the archives is linked.
function(tolv_shared_cxx_runtime)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES stdc++ gcc_s)
  endforeach()
endfunction()

# In dependency order: a library comes after those it needs.
tolv_outside_library(zlib zlib)
tolv_outside_library(crypto libcrypto)
tolv_outside_library(ssl libssl)
tolv_outside_library(re2 re2)
tolv_outside_library(png libpng)
tolv_outside_library(jpeg libjpeg)
tolv_outside_library(webp libwebp)
tolv_outside_library(minizip minizip)
tolv_outside_library(expat expat)
tolv_outside_library(nghttp2 libnghttp2)
tolv_outside_library(pugixml pugixml)
tolv_outside_library(fyaml libfyaml)
tolv_outside_library(utf8proc libutf8proc)
tolv_outside_library(lz4 liblz4)
tolv_outside_library(qrencode libqrencode)
# qpdf runs in the PDF worker only; its archive lacks the TLS library it
# needs, so it stays shared.
tolv_outside_library(qpdf libqpdf SHARED)
tolv_shared_cxx_runtime(ext::qpdf)

# toml++ is compiled into the one source that reads TOML (its header-only
# form), instead of loading the shared library at every start.
pkg_check_modules(_TOLV_EXT_tomlplusplus REQUIRED QUIET tomlplusplus)
add_library(ext::tomlplusplus INTERFACE IMPORTED GLOBAL)
set_target_properties(ext::tomlplusplus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_TOLV_EXT_tomlplusplus_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

# The desktop shell's window. gmodule's pkg-config flags export every symbol
# of the program (--export-dynamic); the shell loads no GTK builder callbacks
# by name, and with its symbols exported the libraries would bind to the
# program's own copies of inline C++ library code.
tolv_outside_library(gtk3 gtk+-3.0 SHARED)
tolv_outside_library(webkitgtk webkit2gtk-4.1 SHARED)
foreach(_t ext::gtk3 ext::webkitgtk)
  get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
  list(FILTER _libs EXCLUDE REGEX "export-dynamic")
  set_property(TARGET ${_t} PROPERTY INTERFACE_LINK_LIBRARIES "${_libs}")
endforeach()
tolv_shared_cxx_runtime(ext::webkitgtk)

# Protocol buffers: the VM driver messages (protobuf::libprotobuf, protoc).
find_package(Protobuf REQUIRED)
tolv_shared_cxx_runtime(protobuf::libprotobuf)

if(TOLV_STATIC_LIBS)
  add_link_options(LINKER:--exclude-libs,ALL)
  # The static C++ runtime; tolv_shared_cxx_runtime() overrides it.
  add_link_options($<$<LINK_LANGUAGE:CXX>:-static-libstdc++> $<$<LINK_LANGUAGE:CXX>:-static-libgcc>)
endif()
