# ostrel_kit_library(<name> EXPORTS <symbol>... SOURCES <file>... [LINK <target>...])
#
# One shared library of the kit. Its export table holds exactly the listed
# symbols: a linker version script on ELF platforms, a .def file on Windows.
# Everything else is hidden, and unresolved symbols fail the link.
function(ostrel_kit_library name)
  cmake_parse_arguments(ARG "" "" "EXPORTS;SOURCES;LINK" ${ARGN})
  if(NOT ARG_EXPORTS)
    message(FATAL_ERROR "ostrel_kit_library(${name}): EXPORTS is required")
  endif()

  add_library(${name} SHARED ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE OSTREL_BUILDING_LIBRARY)
  target_link_libraries(${name} PRIVATE ostrel::headers ostrel::platform ${ARG_LINK})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    OSTREL_EXPORTS "${ARG_EXPORTS}")

  if(WIN32)
    set(def "${CMAKE_CURRENT_BINARY_DIR}/${name}.def")
    set(text "LIBRARY ${name}\nEXPORTS\n")
    foreach(sym IN LISTS ARG_EXPORTS)
      string(APPEND text "    ${sym}\n")
    endforeach()
    file(CONFIGURE OUTPUT "${def}" CONTENT "${text}")
    target_sources(${name} PRIVATE "${def}")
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
    target_link_options(${name} PRIVATE "LINKER:--version-script=${map}" "LINKER:--no-undefined")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()

  set_property(GLOBAL APPEND PROPERTY OSTREL_KIT_LIBRARIES ${name})
endfunction()

# ostrel_decoder_library(<name> SOURCES <file>... [LINK <target>...])
#
# A decoder of camera answers: a pure function over bytes, built once as an
# OBJECT library ostrel_<name> (alias ostrel::<name>) that its operation
# library, its tests and its fuzz target link. Its headers are in the calling
# folder's src/. Symbols are hidden: the objects go into a kit library whose
# export table is fixed. When the fuzz targets are built, ostrel_<name>_fuzz
# is the same sources with the fuzzers' instrumentation, linked to the
# instrumented build of each LINK target that has one (ostrel_<x>_fuzz).
function(ostrel_decoder_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  set(variants ostrel_${name})
  if(OSTREL_FUZZ_ENABLED)
    list(APPEND variants ostrel_${name}_fuzz)
  endif()
  set(fuzz_links)
  foreach(link IN LISTS ARG_LINK)
    string(REPLACE "ostrel::" "ostrel_" instrumented "${link}_fuzz")
    if(TARGET ${instrumented})
      list(APPEND fuzz_links ${instrumented})
    else()
      list(APPEND fuzz_links ${link})
    endif()
  endforeach()
  foreach(target IN LISTS variants)
    add_library(${target} OBJECT ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    if(target MATCHES "_fuzz$")
      target_link_libraries(${target} PUBLIC ostrel::headers ostrel::protocol ostrel::platform ${fuzz_links})
    else()
      target_link_libraries(${target} PUBLIC ostrel::headers ostrel::protocol ostrel::platform ${ARG_LINK})
    endif()
    set_target_properties(${target} PROPERTIES
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
  endforeach()
  if(OSTREL_FUZZ_ENABLED)
    target_compile_options(ostrel_${name}_fuzz PRIVATE ${OSTREL_FUZZ_COMPILE_OPTIONS})
  endif()
  add_library(ostrel::${name} ALIAS ostrel_${name})
endfunction()
