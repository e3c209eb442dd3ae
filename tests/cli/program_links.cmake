# Fails when PROGRAM records a library of the kit or its platform layer
# (lib<OSTREL_...>, lib<ostrel_...>) among the shared libraries it needs: the
# program loads them at run time, so a copy of it starts without them and
# says what is missing.
#
#   cmake -DPROGRAM=<file> -DOBJDUMP=<objdump> -P program_links.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
if(NOT needed)
  message(FATAL_ERROR "${PROGRAM} needs no shared library at all: objdump's output was not understood")
endif()
set(kit "")
foreach(line IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${line}")
  string(STRIP "${library}" library)
  if(library MATCHES "^lib(OSTREL|ostrel)_")
    list(APPEND kit ${library})
  endif()
endforeach()
if(kit)
  message(FATAL_ERROR "${PROGRAM} links the kit's libraries ${kit}: it must load them at run time")
endif()
message(STATUS "${PROGRAM} links no library of the kit")
