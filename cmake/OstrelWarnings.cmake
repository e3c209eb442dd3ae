# Warnings are errors for every target of the tree, with g++ and clang alike.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Werror)
endif()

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

# How shared libraries of the tree treat symbols they leave unresolved: an
# error, except under ThreadSanitizer. clang 14's shared TSan runtime crashes
# at start-up, so each program carries the static runtime and the libraries
# resolve its symbols from the program that loads them.
set(OSTREL_SHARED_UNDEFINED "LINKER:--no-undefined")
if(OSTREL_TSAN)
  if(OSTREL_SANITIZE)
    message(FATAL_ERROR "OSTREL_TSAN and OSTREL_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(OSTREL_SHARED_UNDEFINED "LINKER:-z,undefs")
endif()
