# The Python interpreter the kit's Python package is installed for
# (Python3_EXECUTABLE, found by find_package(Python3); give
# -DPython3_EXECUTABLE=... for another). Unless given: for a prefix of the
# system (/usr, /usr/local) the system's /usr/bin/python3, whatever python3
# comes first on the PATH (a pyenv or venv interpreter reads other folders);
# for another prefix its own bin/python3 when it has one; else what
# find_package finds.
if(NOT WIN32 AND NOT DEFINED Python3_EXECUTABLE)
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$" AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the kit is installed for")
  elseif(EXISTS "${CMAKE_INSTALL_PREFIX}/bin/python3")
    set(Python3_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/bin/python3" CACHE FILEPATH
        "The Python interpreter the kit is installed for")
  endif()
endif()
if(NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter QUIET)
endif()
