# Helpers shared by every folder's CMakeLists.

set(ZQ_WARNINGS -Wall -Wextra)
if(ZQ_WERROR)
    list(APPEND ZQ_WARNINGS -Werror)
endif()
if(ZQ_SANITIZE AND ZQ_TSAN)
    message(FATAL_ERROR "ZQ_SANITIZE and ZQ_TSAN need separate build trees")
endif()
# Line tables are what backtraces, profiles and sanitizer reports read; full debug information
# costs a fifth of every library's compile time (CMAKE_BUILD_TYPE=Debug still has it). The sanitizer
# trees only run tests and build at -O1; the program keeps -O2.
if(ZQ_SANITIZE OR ZQ_TSAN)
    add_compile_options(-O1 -g1)
else()
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
if(ZQ_TSAN)
    # -Wno-tsan: GCC warns that ThreadSanitizer does not model std::atomic_thread_fence, which
    # Boost's headers use; the warning says nothing of our code.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    add_link_options(-fsanitize=thread)
endif()
# tests/ takes UBSan off again for test code.
if(ZQ_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds: each library and each test program compiles its sources as one unit, so shared
# headers (fmt, Vulkan-Hpp, the standard library, our own) are parsed once per target, not once per
# file, and the templates and inline functions they share are instantiated and compiled once. So
# file-local names (in anonymous namespaces) must differ between the source files of a library or
# test program; a clash is a compile error, never two definitions of one name in a program. One
# unit per target took a fifth less compile time for the libraries than batches of 8 sources. Test
# programs share one precompiled gtest/gmock; a program whose files still share short helper names
# says FILE_BY_FILE. ZQ_UNITY_BATCH_SIZE (sources per unit, 0: all) may split the units again.
option(ZQ_UNITY_BUILD "Compile the sources of each library and test program as one unit" ON)
set(ZQ_UNITY_BATCH_SIZE 0 CACHE STRING "Sources per unit of a unity build (0: all of a target's)")

function(zq_unity_build target)
    if(ZQ_UNITY_BUILD)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${ZQ_UNITY_BATCH_SIZE})
    endif()
endfunction()

# The standard library headers that most of src/ includes, precompiled once per build tree for
# every library (zq_library_headers in src/): each library's unit parsed them again, a second and a
# half of every unit. (fmt's header costs little more once these are parsed, and would tie the
# precompiled header to fmt's compile definitions, which not every library has.)
set(ZQ_LIBRARY_PCH_HEADERS
    <algorithm> <array> <atomic> <bit> <chrono> <condition_variable> <cstddef> <cstdio> <cstdlib>
    <cstring> <deque> <functional> <memory> <mutex> <optional> <span> <string> <string_view>
    <thread> <unordered_map> <utility> <vector>)

# Once the standard library comes from a precompiled header, GCC 12 no longer sees that its inlined
# string code is a system header's and reports the library's known false positives of these late
# checks there (with the sanitizers also std::regex's "may be used uninitialized"). Test and
# benchmark code goes without them; src/ keeps them.
set(ZQ_PCH_LATE_WARNINGS_OFF -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                             -Wno-restrict -Wno-maybe-uninitialized)

# zq_program_pch(TARGET HEADERS...): the object library TARGET precompiles HEADERS for programs
# (test programs, benchmarks) to reuse, so it is compiled as they are: -fPIE, not a library's -fPIC
# (GCC refuses a precompiled header made with other code-model flags).
function(zq_program_pch target)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE ${ZQ_WARNINGS} -fPIE)
    target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

# zq_library(NAME SOURCES... [DEPS libs...]): one library target per source folder. Every target
# includes src/ so that headers are named from the top (#include "common/assert.h").
function(zq_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY ZQ_LIBRARIES ${name})
    zq_unity_build(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
    if(ARG_DEPS)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endif()
endfunction()

# zq_test_environment(OUT [PIPED] [VULKAN]): the CTest properties (for set_tests_properties or
# gtest_discover_tests) that every test's environment starts from, in OUT. Left unset, ZQ_DRAW_PIPE
# lets the machine's CPU count choose the road of the rasterizer's draws; a test names its road
# instead: direct (ZQ_DRAW_PIPE=0), or the draw pipe with PIPED (ZQ_DRAW_PIPE=1). ThreadSanitizer
# trees give VULKAN tests the suppressions of the races reported inside lavapipe, which is not
# instrumented. ENVIRONMENT and ENVIRONMENT_MODIFICATION hold one entry each: the discovery script
# flattens list-valued properties.
function(zq_test_environment out)
    cmake_parse_arguments(ARG "PIPED;VULKAN" "" "" ${ARGN})
    set(road 0)
    if(ARG_PIPED)
        set(road 1)
    endif()
    set(properties ENVIRONMENT ZQ_DRAW_PIPE=${road})
    if(ZQ_TSAN AND ARG_VULKAN)
        list(APPEND properties ENVIRONMENT_MODIFICATION
            "TSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.txt")
    endif()
    set(${out} ${properties} PARENT_SCOPE)
endfunction()

# zq_reference_model(TARGET): TARGET is a library of reference models that tests run over
# millions of lanes, words or programs (the IR evaluator, the GCN wave model). It keeps -O1 in the
# AddressSanitizer tree, whose other test code is built at -O0: built at -O0 as well, the tests
# that run them took half as long again there. The code under test keeps its own flags.
function(zq_reference_model target)
    if(ZQ_SANITIZE)
        # SHELL: keeps the option from being folded into the tests' earlier -O1 (CMake drops
        # repeated options), so that it comes after the tree's -O0.
        target_compile_options(${target} PRIVATE "SHELL:-O1")
    endif()
endfunction()

# zq_test(NAME SOURCES... [DEPS libs...] [SANITIZE] [TSAN] [VULKAN] [FILE_BY_FILE] [LABELS label]
#         [DISPLAY_TESTS filter] [DISPLAY_SCREEN WxHxDEPTH] [PIPED_TESTS filter] [LLVM_MC]): a GoogleTest executable registered with CTest; ZQ_SOURCE_DIR
# and ZQ_BINARY_DIR are in its environment (support/test_paths.h reads them). Its sources use the precompiled gtest and gmock of
# zq_test_support, or, with VULKAN, those and Vulkan-Hpp precompiled once for all the programs
# that use the Vulkan device (zq_test_vulkan_pch). Sanitizer builds build and run only the tests marked SANITIZE (tests that do not map
# the fixed guest address window, which lies in AddressSanitizer's shadow gap); ThreadSanitizer
# builds (ZQ_TSAN) only the tests marked TSAN, whose threads hand work to each other. DISPLAY_TESTS (a
# gtest filter) names the tests that need an X display: they are registered once, as one CTest
# test run under xvfb-run (on a screen of DISPLAY_SCREEN when given, else xvfb-run's default), and
# left out of the plain registration. Every test runs with the draw pipe off (zq_test_environment);
# PIPED_TESTS (a gtest filter) names the tests that drive the real rasterizer through a command
# processor: they are registered a second time, with the prefix "piped.", to run with the pipe on.
# LLVM_MC: the sources assemble GCN code with llvm-mc, whose path they get as ZQ_LLVM_MC.
find_program(XVFB_RUN xvfb-run)
set(ZQ_DISPLAY_TEST_COST 1000)
find_program(ZQ_LLVM_MC NAMES llvm-mc llvm-mc-14)
function(zq_test name)
    cmake_parse_arguments(ARG "SANITIZE;TSAN;VULKAN;FILE_BY_FILE;LLVM_MC"
                          "DISPLAY_TESTS;DISPLAY_SCREEN;PIPED_TESTS" "SOURCES;DEPS;LABELS" ${ARGN})
    if(ZQ_SANITIZE AND NOT ARG_SANITIZE)
        return()
    endif()
    if(ZQ_TSAN AND NOT ARG_TSAN)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    if(NOT ARG_FILE_BY_FILE)
        zq_unity_build(${name})
    endif()
    set_property(GLOBAL APPEND PROPERTY ZQ_TEST_PROGRAMS ${name})
    target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} zq_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(ARG_LLVM_MC)
        if(NOT ZQ_LLVM_MC)
            message(FATAL_ERROR "${name} assembles GCN code: llvm-mc is needed (scripts/setup installs it)")
        endif()
        target_compile_definitions(${name} PRIVATE ZQ_LLVM_MC="${ZQ_LLVM_MC}")
    endif()
    if(ARG_VULKAN)
        target_precompile_headers(${name} REUSE_FROM zq_test_vulkan_pch)
    else()
        target_precompile_headers(${name} REUSE_FROM zq_test_support)
    endif()
    target_compile_options(${name} PRIVATE ${ZQ_PCH_LATE_WARNINGS_OFF})
    # The discovery script flattens list-valued properties, so each test gets one label: the
    # first of LABELS, else "unit". Sanitizer builds hold only SANITIZE tests, so they need none.
    set(label unit)
    if(ARG_LABELS)
        list(GET ARG_LABELS 0 label)
    endif()
    set(filter)
    if(ARG_DISPLAY_TESTS)
        set(filter TEST_FILTER "-${ARG_DISPLAY_TESTS}")
    endif()
    set(vulkan)
    if(ARG_VULKAN)
        set(vulkan VULKAN)
    endif()
    zq_test_environment(environment ${vulkan})
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${label} ${environment}
        DISCOVERY_TIMEOUT 60
        ${filter})
    if(ARG_PIPED_TESTS)
        zq_test_environment(piped_environment PIPED ${vulkan})
        gtest_discover_tests(${name}
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            PROPERTIES LABELS ${label} ${piped_environment}
            DISCOVERY_TIMEOUT 60
            TEST_PREFIX piped.
            TEST_FILTER ${ARG_PIPED_TESTS})
    endif()
    if(ARG_DISPLAY_TESTS)
        # Without xvfb-run the tests run bare: they use a display that is there, else skip (and
        # fail in CI). Xvfb servers started side by side can pick the same display: one at a time.
        # The display tests thus form one chain; ZQ_DISPLAY_TEST_COST has CTest start them before
        # the rest (on a fresh tree, which has no timings of earlier runs), so that the chain runs
        # alongside the other tests instead of after them on one core.
        set(wrapper)
        if(XVFB_RUN)
            set(wrapper ${XVFB_RUN} -a)
            if(ARG_DISPLAY_SCREEN)
                list(APPEND wrapper -s "-screen 0 ${ARG_DISPLAY_SCREEN}")
            endif()
        endif()
        add_test(NAME ${name}_display
                 COMMAND ${wrapper} $<TARGET_FILE:${name}> --gtest_filter=${ARG_DISPLAY_TESTS}
                 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${name}_display PROPERTIES
            ${environment}
            LABELS display
            RESOURCE_LOCK xvfb
            COST ${ZQ_DISPLAY_TEST_COST}
            SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
endfunction()

# zq_benchmark(NAME SOURCES... [DEPS libs...] [VULKAN]): a Google Benchmark executable; never run by
# CTest. Its sources use the precompiled headers of zq_bench_headers, or with VULKAN (sources that
# include Vulkan-Hpp) those of zq_bench_vulkan_headers (bench/).
function(zq_benchmark name)
    cmake_parse_arguments(ARG "VULKAN" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    zq_unity_build(${name})
    target_compile_options(${name} PRIVATE ${ZQ_WARNINGS} ${ZQ_PCH_LATE_WARNINGS_OFF})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
    if(ARG_VULKAN)
        target_precompile_headers(${name} REUSE_FROM zq_bench_vulkan_headers)
    else()
        target_precompile_headers(${name} REUSE_FROM zq_bench_headers)
    endif()
endfunction()
