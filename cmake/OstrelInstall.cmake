# Install rules of the kit: the nine libraries with their headers, the CMake
# package (ostrel::cmd, one target per operation library, ostrel::ostrel and
# ostrel::headers) and the pkg-config file; on Linux also the stand-in and the
# virtual camera the libraries load at run time; the program, the Python
# package, the docs and the licence. Windows puts DLLs in bin/ and import libraries in lib/.
include(CMakePackageConfigHelpers)

set(OSTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel CACHE STRING
    "Where the CMake package of the kit is installed, relative to the prefix")
mark_as_advanced(OSTREL_INSTALL_CMAKEDIR)

get_property(kit GLOBAL PROPERTY OSTREL_KIT_LIBRARIES)
# The SDK's other libraries (ostrel_devices, the camera listing:
# ostrel::devices; ostrel_results, the result table: ostrel::results).
get_property(sdk GLOBAL PROPERTY OSTREL_SDK_LIBRARIES)
install(TARGETS ${kit} ${sdk} ostrel_headers ostrel_all EXPORT ostrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/ostrel/ostrel.h ${PROJECT_SOURCE_DIR}/include/ostrel/ostrel.hpp
  ${PROJECT_SOURCE_DIR}/include/ostrel/loader.hpp ${PROJECT_SOURCE_DIR}/include/ostrel/devices.h
  ${PROJECT_SOURCE_DIR}/include/ostrel/results.h ${PROJECT_SOURCE_DIR}/include/ostrel/ptp.h
  ${OSTREL_GENERATED_INCLUDE_DIR}/ostrel/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel COMPONENT development)

# Run-time parts that applications never link: no development link name.
foreach(lib ostrel_standin ostrel_virtual_camera)
  if(TARGET ${lib})
    install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
  endif()
endforeach()

if(TARGET ostrel)
  install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# Linux: the udev rule that gives the user at the seat access to USB
# still-image cameras (udev reads <prefix>/lib/udev/rules.d for /usr and
# /usr/local prefixes; elsewhere copy it to /etc/udev/rules.d).
if(TARGET ostrel_usb)
  set(OSTREL_INSTALL_UDEVDIR lib/udev/rules.d CACHE STRING
      "Where the udev rule for USB cameras is installed, relative to the prefix")
  mark_as_advanced(OSTREL_INSTALL_UDEVDIR)
  install(FILES ${OSTREL_UDEV_RULE}
    DESTINATION ${OSTREL_INSTALL_UDEVDIR} COMPONENT runtime)
endif()

# MSVC-format import libraries (X.lib) next to mingw's (libX.dll.a), made
# from each DLL's .def file with LLVM's dlltool.
if(WIN32)
  find_program(OSTREL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
  if(OSTREL_LLVM_DLLTOOL)
    set(msvcLibs "")
    foreach(lib IN LISTS kit sdk)
      get_target_property(def ${lib} OSTREL_DEF_FILE)
      set(out ${PROJECT_BINARY_DIR}/msvc/${lib}.lib)
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc
        COMMAND ${OSTREL_LLVM_DLLTOOL} -m i386:x86-64 -D ${lib}.dll -d ${def} -l ${out}
        DEPENDS ${def}
        COMMENT "MSVC import library ${lib}.lib")
      list(APPEND msvcLibs ${out})
    endforeach()
    add_custom_target(ostrel_msvc_import_libraries ALL DEPENDS ${msvcLibs})
    install(FILES ${msvcLibs} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  else()
    message(WARNING "llvm-dlltool not found: the install has no MSVC import libraries")
  endif()
endif()

# The CMake package.
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_INSTALL_CMAKEDIR}
  FILE ostrelTargets.cmake COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/ostrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ostrelConfig.cmake
  INSTALL_DESTINATION ${OSTREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ostrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/package/ostrelConfigVersion.cmake
  DESTINATION ${OSTREL_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: every library of the kit and the result table, like the
# umbrella target.
set(OSTREL_PC_LIBS "")
foreach(lib IN LISTS kit)
  string(APPEND OSTREL_PC_LIBS " -l${lib}")
endforeach()
string(APPEND OSTREL_PC_LIBS " -lostrel_results")
string(STRIP "${OSTREL_PC_LIBS}" OSTREL_PC_LIBS)
# The prefix relative to the .pc file, so that the installed tree can move.
file(RELATIVE_PATH OSTREL_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" OSTREL_PC_PREFIX "${OSTREL_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/ostrel.pc.in ${PROJECT_BINARY_DIR}/package/ostrel.pc @ONLY)
# The camera listing on top: ostrel-devices.pc (ostrel::devices in CMake).
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/ostrel-devices.pc.in ${PROJECT_BINARY_DIR}/package/ostrel-devices.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ostrel.pc ${PROJECT_BINARY_DIR}/package/ostrel-devices.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Documents and the licence in one folder, each under a name of its own, with
# their links made to work there (OstrelDocs.cmake).
include(OstrelDocs)
ostrel_install_docs(DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES
  LICENSE=LICENSE README.md=README.md docs/guide.md=guide.md docs/windows.md=windows.md docs/usb.md=usb.md
  docs/events.md=events.md docs/serve.md=serve.md docs/mutex.md=mutex.md docs/serve-page.png=serve-page.png
  cli/README.md=cli.md python/README.md=python.md sim/README.md=sim.md)

# The Python package, where the interpreter it is installed for
# (Python3_EXECUTABLE, OstrelPython.cmake) reads packages of the prefix: for
# the prefix /usr of a Debian interpreter lib/python3/dist-packages, which
# every Debian python3 reads; for another prefix lib/pythonX.Y/dist-packages
# (read under /usr/local) with a Debian interpreter and
# lib/pythonX.Y/site-packages with others (a venv, also of Debian's, a Python
# built from source); lib/site-packages in the Windows zip. OSTREL_INSTALL_PYTHONDIR sets
# it outright.
#
# A package under a prefix of its own has _location.py beside it: the way
# from the package to the prefix, relative (so the installed package finds
# its prefix's libraries wherever the prefix is moved), and the library
# folder only when it is not one the package finds itself (lib, lib64,
# lib/<the interpreter's multiarch>; bin on Windows), so that the package
# names no machine's architecture. The prefix /usr has none: the system's
# loader finds the libraries there by name.
set(systemPrefix OFF)
if(NOT WIN32 AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
  set(systemPrefix ON)
endif()
if(WIN32)
  set(pythonDir lib/site-packages)
else()
  set(pythonDir lib/python3/site-packages)
  if(Python3_EXECUTABLE)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
      "import sys, sysconfig
debian = 'deb_system' in sysconfig.get_scheme_names() and sys.prefix == getattr(sys, 'base_prefix', sys.prefix)
if debian and sys.argv[1] == 'ON': print('lib/python3/dist-packages')
else: print('lib/python%d.%d/%s' % (sys.version_info[0], sys.version_info[1], 'dist-packages' if debian else 'site-packages'))"
      ${systemPrefix}
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND found)
      set(pythonDir ${found})
    endif()
  endif()
endif()
set(OSTREL_INSTALL_PYTHONDIR ${pythonDir} CACHE STRING
    "Where the Python package ostrel is installed, relative to the prefix")
mark_as_advanced(OSTREL_INSTALL_PYTHONDIR)
install(FILES ${PROJECT_SOURCE_DIR}/python/ostrel/__init__.py ${PROJECT_SOURCE_DIR}/python/ostrel/aio.py
  ${PROJECT_SOURCE_DIR}/python/ostrel/py.typed
  DESTINATION ${OSTREL_INSTALL_PYTHONDIR}/ostrel COMPONENT runtime)
if(NOT systemPrefix)
  file(RELATIVE_PATH OSTREL_PYTHON_TO_PREFIX "/prefix/${OSTREL_INSTALL_PYTHONDIR}/ostrel" "/prefix")
  string(REGEX REPLACE "/$" "" OSTREL_PYTHON_TO_PREFIX "${OSTREL_PYTHON_TO_PREFIX}")
  set(OSTREL_PYTHON_LIBRARY_FOLDER "")
  if(NOT WIN32 AND NOT CMAKE_INSTALL_LIBDIR MATCHES "^lib(64)?$|^lib/[a-z0-9_]+-[a-z0-9_]+-[a-z0-9_]+$")
    set(OSTREL_PYTHON_LIBRARY_FOLDER "${CMAKE_INSTALL_LIBDIR}")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/ostrel/_location.py CONTENT
    "# Written by the kit's install: the way from this package to the kit's prefix, and the library\n# folder there when it is not lib, lib64, lib/<multiarch> (bin on Windows).\nPREFIX = \"@OSTREL_PYTHON_TO_PREFIX@\"\nLIBRARY_FOLDER = \"@OSTREL_PYTHON_LIBRARY_FOLDER@\"\n"
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/python/ostrel/_location.py
    DESTINATION ${OSTREL_INSTALL_PYTHONDIR}/ostrel COMPONENT runtime)
endif()

# The Windows SDK zip: `cpack` in the windows build (or the `package` target).
# The licence also stands at the top of the zip.
if(WIN32 AND PROJECT_IS_TOP_LEVEL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)
  set(CPACK_PACKAGE_NAME ostrel)
  set(CPACK_PACKAGE_VENDOR ostrel)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ostrel-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
endif()
