# Checks one built kit library against its declared interface:
#   - its dynamic symbol table (ELF) or export table (PE) holds exactly the
#     symbols of EXPORTS, no more and no fewer;
#   - every library it needs (ELF NEEDED) or imports (PE DLL Name) matches
#     ALLOWED, and none is a library of the kit (KIT_FILES).
#
# cmake -DLIBRARY=<file> -DFORMAT=ELF|PE -DEXPORTS=<a,b,...> -DKIT_FILES=<a,b,...>
#       -DALLOWED=<regex> -DOBJDUMP=<objdump> [-DNM=<nm>] -P CheckExports.cmake
#
# Lists are comma-separated so that they pass through add_test unchanged.
cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY FORMAT EXPORTS ALLOWED OBJDUMP)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckExports: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "CheckExports: ${LIBRARY} does not exist")
endif()

string(REPLACE "," ";" expected "${EXPORTS}")
string(REPLACE "," ";" kitFiles "${KIT_FILES}")
get_filename_component(self "${LIBRARY}" NAME)

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "CheckExports: `${ARGN}` failed (${rc}): ${err}")
  endif()
  string(REPLACE "\r" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_tool(dump "${OBJDUMP}" -p "${LIBRARY}")
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" dumpLines "${dump}")

set(actual "")
set(needed "")
if(FORMAT STREQUAL "PE")
  # Export names follow the "[Ordinal/Name Pointer] Table" line, one per
  # "[ n] name" line; the imported DLLs are the "DLL Name:" lines.
  set(inNames FALSE)
  foreach(line IN LISTS dumpLines)
    if(line MATCHES "\\[Ordinal/Name Pointer\\] Table")
      set(inNames TRUE)
    elseif(inNames AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ \t]+)")
      list(APPEND actual "${CMAKE_MATCH_1}")
    else()
      set(inNames FALSE)
    endif()
    if(line MATCHES "^[ \t]*DLL Name: +([^ \t]+)")
      list(APPEND needed "${CMAKE_MATCH_1}")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "ELF")
  if(NOT NM)
    message(FATAL_ERROR "CheckExports: NM is required for ELF")
  endif()
  run_tool(symbols "${NM}" -D --defined-only "${LIBRARY}")
  string(REPLACE "\n" ";" symbolLines "${symbols}")
  foreach(line IN LISTS symbolLines)
    # "<address> <type> <name>[@version]"
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
      list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  foreach(line IN LISTS dumpLines)
    if(line MATCHES "^ *NEEDED +([^ \t]+)")
      list(APPEND needed "${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "CheckExports: unknown FORMAT '${FORMAT}'")
endif()

set(problems "")

list(SORT expected)
list(REMOVE_DUPLICATES actual)
list(SORT actual)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual} "")
set(extra ${actual})
list(REMOVE_ITEM extra ${expected} "")
if(missing)
  string(APPEND problems "  not exported: ${missing}\n")
endif()
if(extra)
  list(LENGTH extra extraCount)
  string(APPEND problems "  exported but not declared (${extraCount}): ${extra}\n")
endif()

foreach(lib IN LISTS needed)
  string(TOLOWER "${lib}" lower)
  foreach(kit IN LISTS kitFiles)
    string(TOLOWER "${kit}" kitLower)
    if(lower STREQUAL kitLower)
      string(APPEND problems "  links the kit library ${lib}\n")
    endif()
  endforeach()
  if(NOT lower MATCHES "${ALLOWED}")
    string(APPEND problems "  links ${lib}, which is not a system or runtime library\n")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${self}:\n${problems}  exports: ${actual}\n  links: ${needed}")
endif()
string(REPLACE ";" ", " actualText "${actual}")
string(REPLACE ";" ", " neededText "${needed}")
message(STATUS "${self}: exports ${actualText}; links ${neededText}")
