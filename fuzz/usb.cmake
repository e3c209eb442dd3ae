# The USB layer's fuzz targets: its sources built again over the fake libusb
# of fake_libusb.cpp (no bus, no umockdev), plain for the replay and with the
# fuzzers' instrumentation for libFuzzer. Included from fuzz/CMakeLists.txt.
if(NOT TARGET ostrel_usb)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB_HEADERS REQUIRED libusb-1.0)  # its header only: the fake defines the functions
set(usb_sources ${PROJECT_SOURCE_DIR}/platform/usb/src/source.cpp ${PROJECT_SOURCE_DIR}/platform/usb/src/transport.cpp
  fake_libusb.cpp)
set(variants ostrel_usb_on_fake)
if(OSTREL_FUZZ_ENABLED)
  list(APPEND variants ostrel_usb_on_fake_fuzz)
endif()
foreach(variant IN LISTS variants)
  add_library(${variant} STATIC ${usb_sources})
  target_include_directories(${variant}
    PUBLIC ${PROJECT_SOURCE_DIR}/platform/usb/include ${PROJECT_SOURCE_DIR}/platform/standin/include
           ${CMAKE_CURRENT_SOURCE_DIR}
    PRIVATE ${LIBUSB_HEADERS_INCLUDE_DIRS})
  target_compile_features(${variant} PUBLIC cxx_std_20)
  target_link_libraries(${variant} PUBLIC ostrel_platform_headers ostrel::protocol)
endforeach()
if(OSTREL_FUZZ_ENABLED)
  target_compile_options(ostrel_usb_on_fake_fuzz PRIVATE ${OSTREL_FUZZ_COMPILE_OPTIONS})
endif()
ostrel_fuzz_target(fuzz_usb_transport SOURCES fuzz_usb_transport.cpp MAX_LEN 65536
  LINK ostrel_usb_on_fake FUZZ_LINK ostrel_usb_on_fake_fuzz)
ostrel_fuzz_target(fuzz_usb_source SOURCES fuzz_usb_source.cpp MAX_LEN 4096
  LINK ostrel_usb_on_fake FUZZ_LINK ostrel_usb_on_fake_fuzz)
