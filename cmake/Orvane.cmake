# Helper functions shared by every folder's CMakeLists.txt.
include_guard(GLOBAL)
include(CMakeParseArguments)

# Adds each listed folder that has a CMakeLists.txt.
function(orvane_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every immediate child folder of the current folder that has a CMakeLists.txt,
# so new modules join the build without editing a shared list.
function(orvane_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Whether every target in the named list exists in the Windows tree, which leaves out the tests
# that need libraries it does not have yet. (Elsewhere a test folder may come before the folder
# defining a library it links, so the check applies only there.)
macro(orvane_have_libs var)
  set(_orvane_have TRUE)
  foreach(_lib IN LISTS ${var})
    if(WIN32 AND NOT TARGET ${_lib})
      set(_orvane_have FALSE)
    endif()
  endforeach()
endmacro()

# orvane_test(NAME n [SOURCES ...] [LINUX_ONLY ...] [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...]
#             [ENVIRONMENT ...] [TIMEOUT s])
# One GoogleTest executable; without SOURCES it takes every *_test.cpp in the folder.
# LINUX_ONLY names the sources that start programs of the Linux build machine (openssl s_server,
# curl, ...): the Windows tree, whose tests run under Wine, leaves them out.
# Each test case becomes its own ctest entry; in the Windows tree, whose tests run under Wine, the
# executable is one entry that runs all its cases (a Wine process per case costs most of the
# stage's time on two cores). RESOURCE_LOCK names fixed resources (for example "port10808") that
# tests sharing them must not use at the same time.
function(orvane_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LINUX_ONLY;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(WIN32)
    foreach(src IN LISTS T_LINUX_ONLY)
      list(REMOVE_ITEM T_SOURCES ${src} ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endforeach()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  orvane_have_libs(T_LIBS)
  if(NOT _orvane_have)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ORVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  if(WIN32)
    # Asio's headers are most of a core test's compile time: the core's precompiled header
    # serves them here too (built without the tests' definitions, which it does not use).
    if(TARGET tessik AND "tessik" IN_LIST T_LIBS)
      target_precompile_headers(${T_NAME} REUSE_FROM tessik)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
    foreach(prop LABELS RESOURCE_LOCK ENVIRONMENT)
      if(T_${prop})
        set_tests_properties(${T_NAME} PROPERTIES ${prop} "${T_${prop}}")
      endif()
    endforeach()
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Properties with several values (two locks, two variables) do not survive the trip through
  # gtest_discover_tests, which keeps only the first. They are set by a file of our own that
  # ctest reads after the discovered list, on every test that list names.
  set(props "")
  foreach(prop LABELS RESOURCE_LOCK ENVIRONMENT)
    if(T_${prop})
      string(APPEND props " ${prop} [==[${T_${prop}}]==]")
    endif()
  endforeach()
  if(props)
    set(extra ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
    file(GENERATE OUTPUT ${extra} CONTENT
      "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
  endif()
endfunction()

# orvane_fuzz(NAME n SOURCES ... [LIBS ...])
# In the libFuzzer build (ORVANE_FUZZ=ON, clang) a fuzzer binary joins the target fuzz_all.
# In the ordinary build the same entry point is linked with a replay driver and run as a
# test over the committed seed corpus fuzz/corpus/<n>/, so every seed stays a regression test.
function(orvane_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  orvane_have_libs(F_LIBS)
  if(NOT _orvane_have)
    return()
  endif()
  if(ORVANE_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all fuzz_${F_NAME})
  elseif(ORVANE_BUILD_TESTS)
    add_executable(fuzz_replay_${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME fuzz_replay.${F_NAME} COMMAND fuzz_replay_${F_NAME} ${corpus})
    set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()

# orvane_bench(NAME n SOURCES ... [LIBS ...]) — Google Benchmark executables, never run by the tests.
function(orvane_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# orvane_embed(TARGET lib DIR folder NAMESPACE ns)
# Turns every file under folder into a byte table compiled into a static library.
# The generated header declares:  namespace ns { struct EmbeddedFile {...}; const EmbeddedFile* findEmbedded(std::string_view path); }
function(orvane_embed)
  cmake_parse_arguments(E "" "TARGET;DIR;NAMESPACE" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${E_DIR} ${E_DIR}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)(CMakeLists\\.txt|\\..*)$")
  list(SORT files)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_gen)
  set(abs_files)
  foreach(f IN LISTS files)
    list(APPEND abs_files ${E_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT ${out_dir}/embedded.cpp ${out_dir}/embedded.h
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} "-DFILES=${files_arg}" -DOUT=${out_dir} -DNS=${E_NAMESPACE}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out_dir}/embedded.cpp)
  target_include_directories(${E_TARGET} PUBLIC ${out_dir})
endfunction()

# orvane_embed_program(TARGET lib FUNCTION qualified::name [PROGRAM exe_target])
# Carries a built program inside a static library that defines
#   std::span<const std::uint8_t> qualified::name();
# with the program's bytes (read-only data pulled in by .incbin, so its size costs no compile
# time), or an empty span without PROGRAM.
function(orvane_embed_program)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;PROGRAM" "" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_gen)
  string(REGEX REPLACE "::[^:]*$" "" ns "${E_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" fn "${E_FUNCTION}")
  set(head "#include <cstdint>\n#include <span>\n")
  if(E_PROGRAM)
    set(copy ${out_dir}/program.bin)
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${E_PROGRAM}> ${copy}
      DEPENDS ${E_PROGRAM}
      COMMENT "Embedding ${E_PROGRAM}"
      VERBATIM)
    if(WIN32)
      # PE's read-only data; COFF has no .previous, and the compiler names its own section anyway
      set(section ".section .rdata,\\\"dr\\\"")
      set(back ".text")
    else()
      set(section ".section .rodata")
      set(back ".previous")
    endif()
    set(body "asm(\"${section}\\n.balign 16\\n${E_TARGET}_begin:\\n.incbin \\\"${copy}\\\"\\n${E_TARGET}_end:\\n${back}\\n\");
extern \"C\" const std::uint8_t ${E_TARGET}_begin[], ${E_TARGET}_end[];
namespace ${ns} {
std::span<const std::uint8_t> ${fn}() { return {${E_TARGET}_begin, ${E_TARGET}_end}; }
}\n")
    file(CONFIGURE OUTPUT ${out_dir}/program.cpp CONTENT "${head}${body}" @ONLY)
    add_library(${E_TARGET} STATIC ${out_dir}/program.cpp ${copy})
    set_source_files_properties(${copy} PROPERTIES HEADER_FILE_ONLY ON)
    set_source_files_properties(${out_dir}/program.cpp PROPERTIES OBJECT_DEPENDS ${copy})
    # The compiler cache cannot see bytes that .incbin reads.
    set_target_properties(${E_TARGET} PROPERTIES CXX_COMPILER_LAUNCHER "")
  else()
    file(CONFIGURE OUTPUT ${out_dir}/program.cpp
         CONTENT "${head}namespace ${ns} {\nstd::span<const std::uint8_t> ${fn}() { return {}; }\n}\n" @ONLY)
    add_library(${E_TARGET} STATIC ${out_dir}/program.cpp)
  endif()
endfunction()
