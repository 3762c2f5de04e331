# Sanitizer and fuzzing builds, for every target of the project.
#
#   -DORVEK_SANITIZE=address,undefined   scripts/sanitize.sh (scripts/test.sh runs it with ORVEK_SANITIZE_STEP=1)
#   -DORVEK_SANITIZE=thread              scripts/tsan.sh
#   -DORVEK_FUZZ=ON (Clang only)          scripts/fuzz.sh: coverage for libFuzzer everywhere;
#                                         the fuzz targets link libFuzzer itself
# Any finding ends the process with an error: nothing is reported and then carried on from.
# tcmalloc is left out of such builds (orvek_fast_allocator), since the sanitizers bring
# their own allocator.
set(ORVEK_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...), empty for none")
option(ORVEK_FUZZ "Instrument for libFuzzer and link the fuzz targets with it (Clang)" OFF)
if(ORVEK_SANITIZE)
  add_compile_options(-fsanitize=${ORVEK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORVEK_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation makes GCC 12 report -Wmaybe-uninitialized inside the standard
    # library (std::function in <regex>); the ordinary build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
if(ORVEK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVEK_FUZZ needs Clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
