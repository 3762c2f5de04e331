# Helpers shared by every folder's CMakeLists.txt.
#
#   orvek_library(NAME <target> [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
#     One static library from every .cpp below the current folder, except tests/ and tools.
#     Files named *.avx2.cpp / *.avx512.cpp get the matching instruction-set flags; nothing
#     else in the build leaves the x86-64 baseline, so dispatch happens at run time.
#
#   orvek_tests(NAME <target> [DEPS <targets...>] [LABEL unit|fixture|slow])
#     One GoogleTest executable from tests/*.cpp, registered with CTest.
#
#   orvek_fast_allocator(<targets...>)
#     Links executables that run models with tcmalloc in place of glibc's malloc. A decode step
#     builds and frees thousands of small graph records, on two threads when the next step is
#     built while one is evaluated; with glibc's arenas that bookkeeping made a step of a 0.6B
#     model about a third slower.

set(ORVEK_AVX2_FLAGS -mavx2 -mfma -mf16c -mbmi2)
set(ORVEK_AVX512_FLAGS -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx2 -mfma -mf16c -mbmi2)

function(orvek_isa_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${ORVEK_AVX512_FLAGS}")
    elseif(src MATCHES "\\.avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${ORVEK_AVX2_FLAGS}")
    endif()
  endforeach()
endfunction()

function(orvek_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|bench)/")
  orvek_isa_flags(${sources})
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_DEPS})
endfunction()

function(orvek_fast_allocator)
  if(ORVEK_SANITIZE OR ORVEK_FUZZ)
    return()  # the sanitizers replace malloc themselves
  endif()
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE PkgConfig::TCMALLOC)
  endforeach()
endfunction()

function(orvek_tests)
  if(NOT ORVEK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;LABEL" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  orvek_isa_flags(${sources})
  add_executable(${ARG_NAME} ${sources})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} orvek_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 600)
endfunction()
