# The instrumented builds: AddressSanitizer + UndefinedBehaviorSanitizer
# (OSTREL_SANITIZE, preset asan), ThreadSanitizer (OSTREL_TSAN, preset tsan)
# and the libFuzzer targets (OSTREL_FUZZ, preset fuzz). Each instruments
# everything the build compiles, so a program links the same libraries in
# every build; they exclude each other.
option(OSTREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(OSTREL_TSAN "Build with ThreadSanitizer (clang)" OFF)
option(OSTREL_FUZZ "Build the libFuzzer targets, everything instrumented for them (clang only)" OFF)
if((OSTREL_SANITIZE AND OSTREL_TSAN) OR (OSTREL_FUZZ AND (OSTREL_SANITIZE OR OSTREL_TSAN)))
  message(FATAL_ERROR "OSTREL_SANITIZE, OSTREL_TSAN and OSTREL_FUZZ exclude each other")
endif()

# How shared libraries of the tree treat symbols they leave unresolved: an
# error, except where a sanitizer's runtime lives in the program alone (see
# below): there the libraries resolve its symbols from the program that
# loads them.
set(OSTREL_SHARED_UNDEFINED "LINKER:--no-undefined")

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang links the sanitizer runtime into programs only; shared libraries
    # built with --no-undefined need it as a shared library of their own.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(asan_runtime_dir "${asan_runtime}" DIRECTORY)
    add_link_options(-shared-libsan "LINKER:-rpath,${asan_runtime_dir}")
  endif()
endif()

if(OSTREL_TSAN)
  # clang 14's shared TSan runtime crashes at start-up, so each program
  # carries the static runtime.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(OSTREL_SHARED_UNDEFINED "LINKER:-z,undefs")
endif()

# The fuzz build: coverage and the sanitizers in every object; libFuzzer and
# its static sanitizer runtime in the fuzz programs (OSTREL_FUZZ_LINK_OPTIONS,
# fuzz/CMakeLists.txt), from which the shared libraries resolve them.
set(OSTREL_FUZZ_ENABLED OFF)
set(OSTREL_FUZZ_LINK_OPTIONS -fsanitize=fuzzer,address,undefined)
if(OSTREL_FUZZ AND OSTREL_BUILD_TESTS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang")
  endif()
  set(OSTREL_FUZZ_ENABLED ON)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  set(OSTREL_SHARED_UNDEFINED "LINKER:-z,undefs")
endif()
