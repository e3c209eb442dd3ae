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
install(FILES ${PROJECT_BINARY_DIR}/package/ostrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Documents and the licence; the program's, the Python package's and the USB
# guide under names of their own.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/usb.md
  ${PROJECT_SOURCE_DIR}/docs/events.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/cli/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME cli.md COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME python.md
  COMPONENT runtime)

# The Python package, where the prefix's Python looks for packages:
# lib/pythonX.Y/dist-packages for a Debian interpreter (which reads it under
# /usr and /usr/local), lib/pythonX.Y/site-packages for others (a venv, a
# Python built from source); lib/site-packages in the Windows zip. X.Y is
# the first python3 on the PATH at configure time. Beside the package,
# _location.py holds the way from it to the kit's libraries, relative, so
# that the installed package finds the libraries of its own prefix wherever
# the prefix is moved.
if(WIN32)
  set(pythonDir lib/site-packages)
else()
  find_program(OSTREL_PYTHON3 python3)
  mark_as_advanced(OSTREL_PYTHON3)
  set(pythonDir lib/python3/site-packages)
  if(OSTREL_PYTHON3)
    execute_process(COMMAND ${OSTREL_PYTHON3} -c
      "import sys, sysconfig; print('lib/python%d.%d/%s' % (sys.version_info[0], sys.version_info[1], 'dist-packages' if 'deb_system' in sysconfig.get_scheme_names() else 'site-packages'))"
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND found)
      set(pythonDir ${found})
    endif()
  endif()
endif()
set(OSTREL_INSTALL_PYTHONDIR ${pythonDir} CACHE STRING
    "Where the Python package ostrel is installed, relative to the prefix")
mark_as_advanced(OSTREL_INSTALL_PYTHONDIR)
install(FILES ${PROJECT_SOURCE_DIR}/python/ostrel/__init__.py ${PROJECT_SOURCE_DIR}/python/ostrel/py.typed
  DESTINATION ${OSTREL_INSTALL_PYTHONDIR}/ostrel COMPONENT runtime)
if(WIN32)
  set(libraryDir ${CMAKE_INSTALL_BINDIR})
else()
  set(libraryDir ${CMAKE_INSTALL_LIBDIR})
endif()
file(RELATIVE_PATH OSTREL_PYTHON_TO_LIBRARIES "/prefix/${OSTREL_INSTALL_PYTHONDIR}/ostrel" "/prefix/${libraryDir}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/ostrel/_location.py CONTENT
  "# Written by the kit's install: the folder of the kit's libraries, relative to this package.\nLIBRARY_FOLDER = \"@OSTREL_PYTHON_TO_LIBRARIES@\"\n"
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/python/ostrel/_location.py
  DESTINATION ${OSTREL_INSTALL_PYTHONDIR}/ostrel COMPONENT runtime)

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
