# Whether the libFuzzer targets over the answer decoders are built, and the
# instrumentation they need. Decided here, before the operation folders, so
# that each decoder library can add the instrumented build of itself that the
# fuzz targets link (see ostrel_decoder_library).
option(OSTREL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(OSTREL_FUZZ_ENABLED OFF)
if(OSTREL_FUZZ AND OSTREL_BUILD_TESTS)
  if(OSTREL_SANITIZE)
    # libFuzzer brings its own sanitizer runtime; the shared one of a sanitizer
    # build would not come first.
    message(STATUS "fuzz targets are not built with OSTREL_SANITIZE")
  elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "OSTREL_FUZZ needs clang; the fuzz targets are not built")
  else()
    set(OSTREL_FUZZ_ENABLED ON)
  endif()
endif()
# Compile options of fuzzed code (coverage and the sanitizers), and of the
# fuzz programs' link.
set(OSTREL_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address,undefined)
set(OSTREL_FUZZ_LINK_OPTIONS -fsanitize=fuzzer,address,undefined)
