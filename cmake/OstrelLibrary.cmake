# ostrel_kit_library(<name> EXPORTS <symbol>... SOURCES <file>... [LINK <target>...]
#                    [LIST <global property>] [NO_PLATFORM])
#
# One shared library of the kit (LIST: the global property that lists it,
# OSTREL_KIT_LIBRARIES for the nine, OSTREL_SDK_LIBRARIES for the SDK's
# other libraries, which the umbrella target and pkg-config leave out). Its export table holds exactly the listed
# symbols: a linker version script on ELF platforms, a .def file on Windows.
# Everything else is hidden, and unresolved symbols fail the link (under
# ThreadSanitizer and in the fuzz build they resolve from the program, see
# OstrelSanitizers.cmake). NO_PLATFORM: the library makes no platform call
# and does not link the platform (on Linux, the stand-in).
#
# The library is versioned with the project (on ELF, lib<name>.so.MAJOR is its
# SONAME; on Windows a VERSIONINFO resource), finds the libraries it needs
# beside itself, and is known as ostrel::<name without "OSTREL_"> both in this
# build and in the installed package (OSTREL_cmd is ostrel::cmd).
set(OSTREL_LIBRARY_LIST_DIR "${CMAKE_CURRENT_LIST_DIR}")

# ostrel_hide_symbols(<target>...)
#
# Code that goes into a kit library: its symbols, inline functions included,
# are hidden, so that only the library's listed exports are visible.
function(ostrel_hide_symbols)
  set_target_properties(${ARGN} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(ostrel_kit_library name)
  cmake_parse_arguments(ARG "NO_PLATFORM" "LIST" "EXPORTS;SOURCES;LINK" ${ARGN})
  if(NOT ARG_LIST)
    set(ARG_LIST OSTREL_KIT_LIBRARIES)
  endif()
  if(NOT ARG_EXPORTS)
    message(FATAL_ERROR "ostrel_kit_library(${name}): EXPORTS is required")
  endif()

  add_library(${name} SHARED ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE OSTREL_BUILDING_LIBRARY)
  if(ARG_NO_PLATFORM)
    target_link_libraries(${name} PUBLIC ostrel::headers PRIVATE ${ARG_LINK})
  else()
    target_link_libraries(${name} PUBLIC ostrel::headers PRIVATE ostrel::platform ${ARG_LINK})
  endif()
  string(REGEX REPLACE "^(OSTREL|ostrel)_" "" exportName "${name}")
  ostrel_hide_symbols(${name})
  set_target_properties(${name} PROPERTIES
    EXPORT_NAME ${exportName}
    OSTREL_EXPORTS "${ARG_EXPORTS}")
  ostrel_versioned_library(${name})
  add_library(ostrel::${exportName} ALIAS ${name})

  if(WIN32)
    set(def "${CMAKE_CURRENT_BINARY_DIR}/${name}.def")
    set(text "LIBRARY ${name}\nEXPORTS\n")
    foreach(sym IN LISTS ARG_EXPORTS)
      string(APPEND text "    ${sym}\n")
    endforeach()
    file(CONFIGURE OUTPUT "${def}" CONTENT "${text}")
    target_sources(${name} PRIVATE "${def}")
    set_target_properties(${name} PROPERTIES OSTREL_DEF_FILE "${def}")
    set_target_properties(${name} PROPERTIES PREFIX "")
    if(MINGW)
      # The C++ runtime and winpthreads go into the DLL: it imports only
      # system DLLs, whatever toolchain file built it.
      target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  else()
    set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
    set(text "{\n  global:\n")
    foreach(sym IN LISTS ARG_EXPORTS)
      string(APPEND text "    ${sym};\n")
    endforeach()
    string(APPEND text "  local:\n    *;\n};\n")
    file(CONFIGURE OUTPUT "${map}" CONTENT "${text}")
    target_link_options(${name} PRIVATE "LINKER:--version-script=${map}" "${OSTREL_SHARED_UNDEFINED}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()

  set_property(GLOBAL APPEND PROPERTY ${ARG_LIST} ${name})
endfunction()

# ostrel_versioned_library(<target>)
#
# The project's version on a shared library of the kit (kit libraries, the
# stand-in, the virtual camera): on ELF the file lib<name>.so.MAJOR.MINOR.PATCH
# with SONAME lib<name>.so.MAJOR and a RUNPATH of $ORIGIN once installed, so
# the libraries find each other wherever the installed tree is moved; on
# Windows a VERSIONINFO resource with the same version.
function(ostrel_versioned_library name)
  if(WIN32)
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${name}.version.rc")
    set(OSTREL_RC_FILE_NAME "${name}.dll")
    set(OSTREL_RC_NAME "${name}")
    configure_file("${OSTREL_LIBRARY_LIST_DIR}/version.rc.in" "${rc}" @ONLY)
    target_sources(${name} PRIVATE "${rc}")
  else()
    set_target_properties(${name} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()

# ostrel_decoder_library(<name> SOURCES <file>... [LINK <target>...])
#
# A decoder of camera answers: a pure function over bytes, built once as an
# OBJECT library ostrel_<name> (alias ostrel::<name>) that its operation
# library, its tests and its fuzz target link. Its headers are in the calling
# folder's src/. Symbols are hidden: the objects go into a kit library whose
# export table is fixed.
function(ostrel_decoder_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(ostrel_${name} OBJECT ${ARG_SOURCES})
  target_include_directories(ostrel_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(ostrel_${name} PUBLIC ostrel::headers ostrel::protocol ostrel::platform ${ARG_LINK})
  ostrel_hide_symbols(ostrel_${name})
  add_library(ostrel::${name} ALIAS ostrel_${name})
endfunction()
