# Shared compile settings for our own targets.
set(VELTRANO_WARNINGS
  -Wall -Wextra -Wshadow -Wformat=2 -Wsuggest-override -Wzero-as-null-pointer-constant)

add_library(veltrano_options INTERFACE)
target_compile_options(veltrano_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${VELTRANO_WARNINGS}>
  # After the list above, so that a target's veltrano_gcc12_quiet wins.
  $<$<COMPILE_LANGUAGE:CXX>:$<TARGET_PROPERTY:VELTRANO_QUIET_WARNINGS>>
  $<$<BOOL:${VELTRANO_WERROR}>:-Werror>)
target_include_directories(veltrano_options INTERFACE
  ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
# Debug info stays, compressed: the test executables are most of a build's size.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_link_options(veltrano_options INTERFACE -Wl,--compress-debug-sections=zlib)
endif()
# The program's own libraries, modules and executables pack their relative
# relocations (DT_RELR): the loader reads every relocation of a library as it
# maps it and keeps those pages, 24 bytes a pointer where the packed form takes
# about a bit. Without the linker's or C library's support they link as before.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VELTRANO_HAS_PACKED_RELOCS)
add_library(veltrano_packed_relocs INTERFACE)
if(VELTRANO_HAS_PACKED_RELOCS)
  target_link_options(veltrano_packed_relocs INTERFACE -Wl,-z,pack-relative-relocs)
endif()
set(VELTRANO_TEST_PROPERTIES TIMEOUT 120)
if(VELTRANO_SANITIZE_ADDRESS)
  target_compile_options(veltrano_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(veltrano_options INTERFACE -fsanitize=address,undefined)
  # Leaks inside third-party libraries only; our own leaks must stay visible.
  list(APPEND VELTRANO_TEST_PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp:print_suppressions=0")
endif()
if(VELTRANO_FUZZ)
  # Every library of ours carries the coverage counters, so the fuzzer sees the
  # parsers (record runtime, generated records, IPC and sync JSON readers), not
  # only the harness; only the fuzz targets link libFuzzer itself.
  target_compile_options(veltrano_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(veltrano_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELTRANO_SANITIZE_THREAD)
  target_compile_options(veltrano_options INTERFACE -fsanitize=thread)
  target_link_options(veltrano_options INTERFACE -fsanitize=thread)
  # Third-party false positives only (fence-counted executors).
  list(APPEND VELTRANO_TEST_PROPERTIES ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/tsan.supp:halt_on_error=1")
endif()

# veltrano_gcc12_quiet(target [PUBLIC] warning...): GCC 12 misreads the
# coroutine frames it makes for asio awaitables (a null pointer constant, a
# mismatched new/delete pair, a moved-out optional) in code that has none of
# them; a target whose sources define such coroutines names the warnings here,
# once. PUBLIC: a library whose headers define coroutine templates quiets
# every target that links it as well, where they are instantiated.
function(veltrano_gcc12_quiet target)
  cmake_parse_arguments(A "PUBLIC" "" "" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(w ${A_UNPARSED_ARGUMENTS})
      set_property(TARGET ${target} APPEND PROPERTY VELTRANO_QUIET_WARNINGS -Wno-${w})
      # After the consumer's own veltrano_options, which it links first.
      if(A_PUBLIC)
        target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-${w}>)
      endif()
    endforeach()
  endif()
endfunction()

# veltrano_library(name SOURCES ... DEPS ...): a static library of ours.
function(veltrano_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC veltrano_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# Each test program has a /run of its own, made before main, where root's IPC
# folders lie (tests/support/private_run.hpp); kmr_config_store names them.
add_library(veltrano_private_run OBJECT ${PROJECT_SOURCE_DIR}/tests/support/private_run.cpp)
target_link_libraries(veltrano_private_run PUBLIC veltrano_options kmr_config_store)

# veltrano_test(name [WHOLE] [PREFIX p] SOURCES ... DEPS ...): a GoogleTest executable
# registered with ctest, one test per case (named p<Suite.Case> with PREFIX, for a second
# build of the same cases), or with WHOLE as one test that runs every case in one process
# (for cases that share the process's state on purpose).
function(veltrano_test name)
  cmake_parse_arguments(A "WHOLE" "PREFIX" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE veltrano_options veltrano_private_run ${A_DEPS} GTest::gmock GTest::gtest_main
                        Threads::Threads)
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${VELTRANO_TEST_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_PREFIX}" PROPERTIES ${VELTRANO_TEST_PROPERTIES})
  endif()
endfunction()

# veltrano_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target. With VELTRANO_FUZZ it
# links -fsanitize=fuzzer (the libraries it uses are instrumented above); otherwise a
# small driver replays files given on the command line, so the target is always built
# and CI's GCC build can replay a corpus.
function(veltrano_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE veltrano_options ${A_DEPS})
  if(VELTRANO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_driver.cpp)
  endif()
endfunction()

# Adds the listed module folders; a name without a CMakeLists.txt (misspelt,
# moved or deleted) stops the configure instead of dropping the module.
macro(veltrano_subdirs)
  foreach(d ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      message(FATAL_ERROR "veltrano_subdirs: no module '${d}' in ${CMAKE_CURRENT_SOURCE_DIR} "
                          "(${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt is missing)")
    endif()
    add_subdirectory(${d})
  endforeach()
endmacro()

# Shared modules that libmarivolte opens on first use (kmr_common/module). In
# the build tree they all land in its modules/ folder, which the loader finds
# above itself (beside CMakeCache.txt); installed, they lie beside libmarivolte.
set(VELTRANO_MODULE_DIR ${PROJECT_BINARY_DIR}/modules)

# veltrano_module(name [NO_INSTALL] ENTRY symbol SOURCES ... DEPS ...):
# lib<name>.so, which exports only its entry point; everything it links stays
# inside it, bound to its own copies, and its logging goes to the host.
function(veltrano_module name)
  cmake_parse_arguments(A "NO_INSTALL" "ENTRY" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${map} "{\n  global:\n    ${A_ENTRY};\n  local:\n    *;\n};\n")
  # The guest logging goes first so that it, not kmr_log's Logger, is linked.
  target_link_libraries(${name} PRIVATE veltrano_options veltrano_packed_relocs kmr_module_guest ${A_DEPS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
  # Every symbol bound inside the module, except under the fuzzer's
  # instrumentation: clang links the sanitizer and coverage runtime into
  # executables only, and the module binds to the copy of the process that
  # loads it.
  if(NOT VELTRANO_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX lib LIBRARY_OUTPUT_DIRECTORY ${VELTRANO_MODULE_DIR}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT A_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION ${VELTRANO_INSTALL_LIBDIR})
    # The program opens it: veltrano_program builds it.
    set_property(GLOBAL APPEND PROPERTY VELTRANO_PROGRAM_MODULES ${name})
  endif()
endfunction()

# veltrano_embed_texts(OUT <source> NAMESPACE <ns> FILES <file>...): <source>, to be
# listed in a target's SOURCES, holds each file's bytes as
# `extern const std::string_view <ns>::k_<file name as a C identifier>`. It is
# written at build time (cmake/embed_texts.cmake), again whenever a file changes.
function(veltrano_embed_texts)
  cmake_parse_arguments(A "" "OUT;NAMESPACE" "FILES" ${ARGN})
  string(REPLACE ";" "|" files "${A_FILES}")
  add_custom_command(OUTPUT "${A_OUT}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${A_OUT}" "-DNAMESPACE=${A_NAMESPACE}" "-DFILES=${files}"
      -P "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake" ${A_FILES}
    COMMENT "Embedding ${A_NAMESPACE} texts"
    VERBATIM)
endfunction()
