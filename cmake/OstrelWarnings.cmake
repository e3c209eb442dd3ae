# Warnings of every target of the tree, with g++ and clang alike. They are
# errors with OSTREL_WERROR, which the presets and CI turn on; it is off by
# default, so that a build with another (newer) compiler, as a distribution
# makes, is not stopped by warnings this tree has not met yet.
option(OSTREL_WERROR "Treat compiler warnings as errors" OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
  if(OSTREL_WERROR)
    add_compile_options(-Werror)
    # g++ before 13 warns at -O3 inside the standard library where nothing
    # overlaps or overflows: -Wrestrict in std::string's insert (`"text" +
    # std::string`), -Wstringop-overflow in std::vector's resize and
    # -Warray-bounds in its insert after a resize. They stay warnings in a
    # Release build rather than stop it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      foreach(warning restrict stringop-overflow array-bounds)
        add_compile_options($<$<CONFIG:Release>:-Wno-error=${warning}>)
      endforeach()
    endif()
  endif()
endif()
# clang checks which lock guards what, where the code says it
# (server/src/thread_annotations.h); g++ has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()
