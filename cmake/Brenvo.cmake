# Shared build settings and helper functions for every folder.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Windows 10 and later; <windows.h> without its macros min and max and without the old Winsock.
if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 NOMINMAX WIN32_LEAN_AND_MEAN
    UNICODE _UNICODE)
  # The libraries are linked statically: their headers must not ask for DLL imports.
  add_compile_definitions(SODIUM_STATIC CURL_STATICLIB CARES_STATICLIB UTF8PROC_STATIC)
  # The C runtime's localtime_r and gmtime_r.
  add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
endif()

add_library(brenvo_warnings INTERFACE)
target_compile_options(brenvo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(BRENVO_WERROR)
  target_compile_options(brenvo_warnings INTERFACE -Werror)
endif()

# With the sanitizers every test runs with the leak checker passing over leaks inside the system
# libraries listed in tests/lsan.supp (never this program's own code), and stops at the first
# undefined behaviour. BRENVO_SANITIZER_TEST_PROPERTIES goes to tests defined by discovery;
# brenvo_sanitizer_environment(TEST...) gives the same to tests made by add_test.
set(BRENVO_SANITIZER_TEST_PROPERTIES)
if(BRENVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(BRENVO_SANITIZER_TEST_PROPERTIES
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1")
endif()
function(brenvo_sanitizer_environment)
  if(BRENVO_SANITIZE)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1")
  endif()
endfunction()
# A fuzz build instruments every library for coverage, so that libFuzzer is guided by the parsers'
# own branches, not only by the targets' files.
if(BRENVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(BRENVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Every test program, benchmark and fuzz target runs offline: this file, linked into each, empties
# the variables that replace the built-in outside addresses. Page tests get them from CTest.
set(BRENVO_OFFLINE_SOURCE ${PROJECT_SOURCE_DIR}/tests/offline_environment.cpp)
set(BRENVO_OFFLINE_ENVIRONMENT "BRENVO_MIRRORS=" "BRENVO_ROUTE_SOURCES=")

# brenvo_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library target named brenvo_<NAME>, with src/ as its include root.
function(brenvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(brenvo_${name} STATIC ${A_SOURCES})
  target_include_directories(brenvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brenvo_${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE brenvo_warnings ${A_PRIVATE_DEPS})
endfunction()

# brenvo_test(NAME SOURCES ... DEPS ... [LABELS unit|integration|netns] [TIMEOUT s])
# One GoogleTest binary; every test in it becomes a CTest test with the labels.
function(brenvo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES} ${BRENVO_OFFLINE_SOURCE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main brenvo_warnings)
  if(WIN32)
    # One CTest test per program under wine: starting wine once per test case would cost more than
    # the tests themselves.
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS};windows" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${BRENVO_SANITIZER_TEST_PROPERTIES})
endfunction()

# brenvo_fuzz(NAME SOURCES ... DEPS ... CORPUS dir)
# A libFuzzer target (LLVMFuzzerTestOneInput). With BRENVO_FUZZ and clang it links libFuzzer;
# otherwise it links a small driver that runs every file of the corpus once (label fuzz-smoke).
function(brenvo_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${BRENVO_OFFLINE_SOURCE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} brenvo_warnings)
  if(BRENVO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/corpus_driver.cpp)
  endif()
  add_test(NAME fuzz-smoke.${name} COMMAND ${name} ${A_CORPUS})
  set_tests_properties(fuzz-smoke.${name} PROPERTIES LABELS fuzz-smoke TIMEOUT 300)
  brenvo_sanitizer_environment(fuzz-smoke.${name})
endfunction()

# brenvo_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary (not a test).
function(brenvo_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES} ${BRENVO_OFFLINE_SOURCE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main brenvo_warnings)
endfunction()
