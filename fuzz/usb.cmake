# The USB layer's fuzz targets: its sources built again over the fake libusb
# of fake_libusb.cpp (no bus, no umockdev); in the fuzz build instrumented
# like everything else. Included from fuzz/CMakeLists.txt.
if(NOT TARGET ostrel_usb)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB_HEADERS REQUIRED libusb-1.0)  # its header only: the fake defines the functions
add_library(ostrel_usb_on_fake STATIC
  ${PROJECT_SOURCE_DIR}/platform/usb/src/source.cpp ${PROJECT_SOURCE_DIR}/platform/usb/src/transport.cpp
  fake_libusb.cpp)
target_include_directories(ostrel_usb_on_fake
  PUBLIC ${PROJECT_SOURCE_DIR}/platform/usb/include
         ${CMAKE_CURRENT_SOURCE_DIR}
  PRIVATE ${LIBUSB_HEADERS_INCLUDE_DIRS})
target_compile_features(ostrel_usb_on_fake PUBLIC cxx_std_20)
target_link_libraries(ostrel_usb_on_fake PUBLIC ostrel_platform_headers ostrel::protocol ${CMAKE_DL_LIBS})
ostrel_fuzz_target(fuzz_usb_transport SOURCES fuzz_usb_transport.cpp MAX_LEN 65536 LINK ostrel_usb_on_fake)
ostrel_fuzz_target(fuzz_usb_source SOURCES fuzz_usb_source.cpp MAX_LEN 4096 LINK ostrel_usb_on_fake)
