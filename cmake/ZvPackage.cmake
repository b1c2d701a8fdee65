# Helpers that keep every package's CMakeLists.txt to a few lines.
#
#   zv_library(<name> SOURCES ... [DEPS ...])    one static library per package directory
#   zv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [VARIANT <suffix> <VAR=value>])  one GoogleTest binary per package
#   zv_executable(<name> SOURCES ... [DEPS ...])
#   zv_test_program(<name>)                      a test binary made otherwise: the tests' flags and PCH
#   zv_gallery(<name>)                           a gallery program, which the sanitizer builds leave out of all
#   zv_fuzz(<name> SOURCES ... [DEPS ...])       a libFuzzer target, built only with ZV_FUZZ
#   zv_bench(<name> SOURCES ... [DEPS ...])      a Google Benchmark binary, built only with ZV_BENCH
#   zv_module(<name> SOURCES ... PACKAGES ...)    a loadable shared library (<name>.so) of whole packages
#
# Directories are discovered, so adding a package never touches a shared list.

# Writes the names of the test targets labelled "sanitize" (code whose state crosses threads) to
# <build>/sanitize-targets.txt: scripts/test builds those again under ThreadSanitizer.
function(zv_write_sanitize_targets)
    get_property(targets GLOBAL PROPERTY ZV_SANITIZE_TARGETS)
    list(JOIN targets "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/sanitize-targets.txt "${text}\n")
endfunction()

# Writes the names of the fuzz targets to <build>/fuzz-targets.txt: scripts/fuzz builds and runs those.
function(zv_write_fuzz_targets)
    get_property(targets GLOBAL PROPERTY ZV_FUZZ_TARGETS)
    list(JOIN targets "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${text}\n")
endfunction()

function(zv_add_subdirectories dir)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
        return()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
        RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt
        ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    list(SORT lists)
    foreach(f IN LISTS lists)
        get_filename_component(d ${f} DIRECTORY)
        add_subdirectory(${d})
    endforeach()
endfunction()

# ZV_SANITIZE: address, thread, undefined, or address,undefined. CI runs address and thread; the
# undefined-behaviour checks double the compile time of coroutine-heavy files, so they run where
# asked (and in the fuzz builds).
function(zv_apply_sanitizers)
    if(NOT ZV_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # The instrumentation hides from GCC's flow analysis what the normal build shows it, so
        # these two warn falsely there (std::regex's functions, Boost's aligned allocation); the
        # normal build keeps them.
        add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
    endif()
    if(NOT ZV_SANITIZE STREQUAL "")
        # A test executable links whole unity objects of the libraries it uses, most of whose
        # instrumented code it never calls: with a section per function and object the linker
        # drops what nothing reaches, which was most of the sanitizer builds' disk.
        add_compile_options(-ffunction-sections -fdata-sections)
        add_link_options(LINKER:--gc-sections)
    endif()
    if(ZV_SANITIZE STREQUAL "")
    elseif(ZV_SANITIZE STREQUAL "thread")
        add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            # ThreadSanitizer does not model atomic_thread_fence, and GCC warns at every fence it
            # inlines: Asio's fenced block around each handler call and the epoch fences of
            # common/xsync, which the hardware needs. Neither is the only order between the
            # accesses the sanitizer checks (locks and atomics it models order them too), so the
            # warning says nothing about this code.
            add_compile_options(-Wno-tsan)
        endif()
        add_link_options(-fsanitize=thread)
    elseif(ZV_SANITIZE MATCHES "^(address|undefined|address,undefined)$")
        add_compile_options(-fsanitize=${ZV_SANITIZE} -fno-omit-frame-pointer)
        if(ZV_SANITIZE MATCHES "undefined")
            add_compile_options(-fno-sanitize-recover=undefined)
            if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
                # clang 14 cannot emit the function-type check in coroutines ("Cannot represent a
                # difference across sections"), which every fuzz target over the runtime has.
                add_compile_options(-fno-sanitize=function)
            endif()
        endif()
        add_link_options(-fsanitize=${ZV_SANITIZE})
        if(ZV_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            # Each memory access is checked by a call into the runtime instead of the check's code
            # inlined at the access: the same checks, while the inlined ones made the optimiser's
            # input larger by a good part, which cost an eighth of a coroutine-heavy file's
            # compile time.
            add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
            # The runtime leaves the stack-use-after-return check off unless ASAN_OPTIONS turns it
            # on (detect_stack_use_after_return), which no test does: the code that moves frames
            # to its fake stack never ran, and cost a twentieth of a library file's compile time.
            add_compile_options(--param=asan-use-after-return=0)
        endif()
    else()
        message(FATAL_ERROR "ZV_SANITIZE must be address, thread, undefined, address,undefined or empty")
    endif()
    # Fuzz targets are guided by the coverage of the libraries they drive, not only their own.
    if(ZV_FUZZ)
        add_compile_options(-fsanitize=fuzzer-no-link)
    endif()
endfunction()

# Shared precompiled headers: the standard library headers nearly every file includes are parsed once
# per build instead of once per translation unit. A precompiled header costs every file that loads it
# in proportion to its size, so nlohmann json (about as large as the rest together) is only in the
# second of each pair, which serves the targets whose sources include it (zv_wants_json). Asio stays
# out: it saves little, since coroutine code costs its time in instantiation, not in parsing.
# zv_pch/zv_pch_json serve libraries (-fPIC); zv_exe_pch, hosted by an executable so that it is
# built -fPIE, serves programs (whose few small files include no JSON: a JSON variant was built for
# none); zv_test_pch/zv_test_pch_json (with GoogleTest, and the
# tests' own optimisation level, which a precompiled header must share) serve tests, and
# zv_test_pch_qt/zv_test_pch_qt_json (the same, with Qt's flags) the tests on Qt.
set(ZV_PCH_HEADERS
    <algorithm> <any> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)
function(zv_setup_pch)
    if(ZV_NO_PCH)
        return()
    endif()
    add_library(zv_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_precompile_headers(zv_pch PRIVATE ${ZV_PCH_HEADERS})
    add_library(zv_pch_json STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(zv_pch_json PUBLIC nlohmann_json::nlohmann_json)
    target_precompile_headers(zv_pch_json PRIVATE ${ZV_PCH_HEADERS} <nlohmann/json.hpp>)
    add_executable(zv_exe_pch ${PROJECT_SOURCE_DIR}/cmake/pch/exe_pch.cpp)
    target_precompile_headers(zv_exe_pch PRIVATE ${ZV_PCH_HEADERS})
    if(ZV_TESTS)
        set(test_headers ${ZV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
        add_executable(zv_test_pch ${PROJECT_SOURCE_DIR}/cmake/pch/exe_pch.cpp)
        target_link_libraries(zv_test_pch PRIVATE GTest::gtest GTest::gmock)
        target_precompile_headers(zv_test_pch PRIVATE ${test_headers})
        zv_test_code(zv_test_pch)
        add_executable(zv_test_pch_json ${PROJECT_SOURCE_DIR}/cmake/pch/exe_pch.cpp)
        target_link_libraries(zv_test_pch_json PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
        target_precompile_headers(zv_test_pch_json PRIVATE ${test_headers} <nlohmann/json.hpp>)
        zv_test_code(zv_test_pch_json)
        # Tests that take Qt's usage requirements are built -fPIC (Qt asks for it), which a
        # precompiled header must share: these two take them too. They hold no Qt header, whose
        # keyword macros (`slots`, `signals`) would reach files that never include Qt.
        add_executable(zv_test_pch_qt ${PROJECT_SOURCE_DIR}/cmake/pch/exe_pch.cpp)
        target_link_libraries(zv_test_pch_qt PRIVATE GTest::gtest GTest::gmock Qt6::Core)
        target_precompile_headers(zv_test_pch_qt PRIVATE ${test_headers})
        zv_test_code(zv_test_pch_qt)
        add_executable(zv_test_pch_qt_json ${PROJECT_SOURCE_DIR}/cmake/pch/exe_pch.cpp)
        target_link_libraries(zv_test_pch_qt_json PRIVATE GTest::gtest GTest::gmock Qt6::Core
                              nlohmann_json::nlohmann_json)
        target_precompile_headers(zv_test_pch_qt_json PRIVATE ${test_headers} <nlohmann/json.hpp>)
        zv_test_code(zv_test_pch_qt_json)
    endif()
endfunction()

# Whether `target` is compiled with Qt's usage requirements: it links a Qt module itself, or a
# library that passes one on (a private link of a static library, $<LINK_ONLY:...>, passes none).
function(zv_uses_qt out target)
    set(seen "")
    get_target_property(queue ${target} LINK_LIBRARIES)
    set(found FALSE)
    while(queue AND NOT found)
        list(POP_FRONT queue item)
        if(NOT item OR item MATCHES "^\\$<LINK_ONLY:" OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        if(item MATCHES "^Qt6?::")
            set(found TRUE)
        elseif(TARGET ${item})
            get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
            if(more)
                list(APPEND queue ${more})
            endif()
        endif()
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Test programs get their precompiled header once every target is defined (zv_finish_tests), when
# it is known whether Qt's flags reach them.
function(zv_test_program name)
    zv_test_code(${name})
    set_property(GLOBAL APPEND PROPERTY ZV_TEST_PROGRAMS ${name})
endfunction()

function(zv_finish_tests)
    get_property(targets GLOBAL PROPERTY ZV_TEST_PROGRAMS)
    foreach(t IN LISTS targets)
        get_target_property(off ${t} DISABLE_PRECOMPILE_HEADERS)
        if(off)
            continue()
        endif()
        zv_uses_qt(qt ${t})
        if(qt)
            zv_use_pch(${t} zv_test_pch_qt)
        else()
            zv_use_pch(${t} zv_test_pch)
        endif()
    endforeach()
    zv_write_sanitize_targets()
    if(ZV_FUZZ)
        zv_write_fuzz_targets()
    endif()
endfunction()

# A test's own code (its cases, fixtures and the templates they instantiate) is compiled at
# ZV_TEST_OPTIMIZE: under the sanitizers most of a test file's compile time goes to optimising the
# large functions GoogleTest's macros make, and -Og, which leaves out the costlier passes of -O1,
# saves about a fifth of it. -O0 would save half, but the linker keeps the first copy of an inline
# function it meets, the test's own, so the library code a test drives would run the test's
# unoptimised copies of the templates both use (containers, spans, the runtime's awaitables): tests
# that push data through it ran several times slower. The libraries and programs keep the build
# type's level. Every test target and its precompiled header call this.
# Under AddressSanitizer the tests' own frames get no stack redzones: GoogleTest's macros make large
# functions with many temporaries, whose redzones cost a third of a test file's compile time, and
# what the suite checks is the library code's memory: the libraries' objects keep every check, and the
# tests' code keeps the heap and global checks.
set(ZV_TEST_OPTIMIZE -Og CACHE STRING "Optimisation of the tests' own code (empty: the build type's)")
function(zv_test_code target)
    if(ZV_TEST_OPTIMIZE)
        target_compile_options(${target} PRIVATE ${ZV_TEST_OPTIMIZE})
    endif()
    if(ZV_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE --param=asan-stack=0)
    endif()
endfunction()

# Whether any of the sources includes nlohmann json (directly or through the project's JSON headers).
function(zv_wants_json out)
    set(${out} FALSE PARENT_SCOPE)
    foreach(f IN LISTS ARGN)
        if(NOT IS_ABSOLUTE ${f})
            set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        endif()
        if(EXISTS ${f})
            file(STRINGS ${f} hits REGEX "#include [<\"](nlohmann/json\\.hpp|.*_json\\.h|helper/tests/helper_fixture\\.h)[>\"]")
            if(hits)
                set(${out} TRUE PARENT_SCOPE)
                return()
            endif()
        endif()
    endforeach()
endfunction()

# kind: zv_pch (libraries), zv_exe_pch (programs), zv_test_pch or zv_test_pch_qt (tests); the JSON
# variant, where there is one, when the sources want it.
function(zv_use_pch target kind)
    if(ZV_NO_PCH OR NOT TARGET ${kind})
        return()
    endif()
    get_target_property(srcs ${target} SOURCES)
    zv_wants_json(json ${srcs})
    set(pch ${kind})
    if(json)
        target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
        if(TARGET ${kind}_json)
            set(pch ${kind}_json)
        endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # A target that reuses a PCH must be able to see the headers it was made from.
    if(kind MATCHES "^zv_test_pch")
        target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
    endif()
endfunction()

function(zv_unity target)
    if(ZV_UNITY_BATCH GREATER 0)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZV_UNITY_BATCH})
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            # GCC takes the sources a unity file includes for headers, and so warns at each of
            # their anonymous-namespace types held by a coroutine frame or a lambda.
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
    endif()
endfunction()

function(zv_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    if(A_SOURCES)
        add_library(${name} STATIC ${A_SOURCES})
        target_link_libraries(${name} PUBLIC ${A_DEPS})
        zv_use_pch(${name} zv_pch)
        zv_unity(${name})
    else()
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
endfunction()

function(zv_executable name)
    cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    zv_use_pch(${name} zv_exe_pch)
    if(A_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
    endif()
endfunction()

# Tests are registered per case (discovered when CTest runs, not at build time), so CTest
# prints and times every case. LABELS mark groups such as "sanitize" (also run under
# ThreadSanitizer), "asan" (leaks checked under AddressSanitizer, as "sanitize" is) or "root".
function(zv_test name)
    if(NOT ZV_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;VARIANT" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
    zv_test_program(${name})
    zv_unity(${name})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    set(props TIMEOUT ${A_TIMEOUT})
    # CTest starts the costliest first; a clean build has no record of the costs, and by number
    # the app's long tests came last, so a run ended with one or two of them and the rest of the
    # processors idle. A longer time-out marks the sets whose tests take long.
    set(cost 0)
    if(A_TIMEOUT GREATER 120)
        set(cost ${A_TIMEOUT})
    endif()
    # Under AddressSanitizer every test is checked for memory errors, and the labelled ones for
    # leaks as well.
    if(ZV_SANITIZE MATCHES "address" AND NOT "sanitize" IN_LIST A_LABELS AND NOT "asan" IN_LIST A_LABELS)
        list(APPEND props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
    if(A_LABELS)
        list(APPEND props LABELS "${A_LABELS}")
        if("sanitize" IN_LIST A_LABELS)
            set_property(GLOBAL APPEND PROPERTY ZV_SANITIZE_TARGETS ${name})
        endif()
        # The screens' tests each drive a whole app with its core; several at once on a busy
        # machine starved one of them past its waits, so they take turns.
        if("ui" IN_LIST A_LABELS)
            # They start first: numbered last, they ran one after the other at the end of a run,
            # with nothing beside them (a third of the test phase on two cores).
            list(APPEND props RESOURCE_LOCK desktop)
            set(cost 1000)
        endif()
    endif()
    if(cost)
        list(APPEND props COST ${cost})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${props})
    # VARIANT <suffix> <VAR=value>: every case once more with the variable set, named with the suffix.
    if(A_VARIANT)
        list(GET A_VARIANT 0 suffix)
        list(GET A_VARIANT 1 setting)
        string(REGEX REPLACE "^([^=]*)=" "\\1=set:" setting "${setting}")
        gtest_discover_tests(${name} TEST_SUFFIX ${suffix} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${props} ENVIRONMENT_MODIFICATION "${setting}")
    endif()
endfunction()

# The galleries are looked at by hand (scripts/kit-gallery builds them in build-release/); no test
# runs them, so the sanitizer builds, which serve the tests, build them only when asked.
function(zv_gallery name)
    if(NOT ZV_SANITIZE STREQUAL "")
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
endfunction()

function(zv_fuzz name)
    if(NOT ZV_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${A_DEPS} -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_TARGETS ${name})
endfunction()

function(zv_bench name)
    if(NOT ZV_BENCH)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# A module is loaded by name ("app.so"), so it has no "lib" prefix. Its packages go in whole: a
# module exports what its packages define, whether or not its own sources use it.
function(zv_module name)
    cmake_parse_arguments(A "" "OUTPUT_DIRECTORY" "SOURCES;PACKAGES;DEPS" ${ARGN})
    add_library(${name} SHARED ${A_SOURCES})
    # Listed once more as whole archives: CMake's own WHOLE_ARCHIVE feature refuses a library
    # that is also reached through another's dependencies.
    set(whole "")
    foreach(p IN LISTS A_PACKAGES)
        list(APPEND whole "$<TARGET_FILE:${p}>")
    endforeach()
    target_link_options(${name} PRIVATE "LINKER:--whole-archive" ${whole} "LINKER:--no-whole-archive")
    target_link_libraries(${name} PRIVATE ${A_PACKAGES} ${A_DEPS})
    set_target_properties(${name} PROPERTIES PREFIX "")
    # The module's calls of its own functions bind inside it: without this each is a symbol looked
    # up through all the loaded libraries when the runner loads it (two thirds of the load's time).
    # Data keeps the default binding, so objects shared with Qt stay one.
    target_link_options(${name} PRIVATE "LINKER:-Bsymbolic-functions")
    if(A_OUTPUT_DIRECTORY)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIRECTORY})
    endif()
endfunction()

# zv_package(<lib> [DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...] [TEST_TIMEOUT s] [SUBDIRS ...])
# The usual package: every *.cpp of the directory except *_test.cpp, *_fuzz.cpp and *_bench.cpp forms
# the library <lib>; the *_test.cpp files form the test binary <lib>_test. Globbing keeps two people
# adding files to one package out of each other's way. SUBDIRS names subdirectories (without a
# CMakeLists.txt of their own) whose files join the same library and test binary: packages that
# call each other are one library rather than a link cycle.
function(zv_package name)
    cmake_parse_arguments(A "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;TEST_LABELS;SUBDIRS" ${ARGN})
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(sub IN LISTS A_SUBDIRS)
        file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
        list(APPEND all ${more})
    endforeach()
    set(srcs "")
    set(tests "")
    foreach(f IN LISTS all)
        if(f MATCHES "_test\\.cpp$")
            list(APPEND tests ${f})
        elseif(NOT f MATCHES "_(fuzz|bench)\\.cpp$")
            list(APPEND srcs ${f})
        endif()
    endforeach()
    zv_library(${name} SOURCES ${srcs} DEPS ${A_DEPS})
    if(tests)
        set(extra "")
        if(A_TEST_LABELS)
            list(APPEND extra LABELS ${A_TEST_LABELS})
        endif()
        if(A_TEST_TIMEOUT)
            list(APPEND extra TIMEOUT ${A_TEST_TIMEOUT})
        endif()
        zv_test(${name}_test SOURCES ${tests} DEPS ${name} ${A_TEST_DEPS} ${extra})
    endif()
endfunction()

# zv_qml_resources(<target> <name> PREFIX <prefix> [BASE <dir>] FILES ...)
# qt_add_resources with the same arguments, and its QML and JavaScript files compiled to byte code
# at build time: the module finds them compiled, so no start compiles them (a start without the
# QML disk cache spent a tenth of its time before the first frame on that). Tests that link the
# library without the whole archive leave the compiled units out and compile as before.
function(zv_qml_resources target name)
    cmake_parse_arguments(A "" "PREFIX;BASE" "FILES" ${ARGN})
    set(base "")
    if(A_BASE)
        set(base BASE ${A_BASE})
    endif()
    qt_add_resources(${target} ${name} PREFIX ${A_PREFIX} ${base} FILES ${A_FILES})
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/.qmlcache/${name})
    set(units "")
    set(paths "")
    foreach(f IN LISTS A_FILES)
        if(NOT f MATCHES "\\.(qml|js|mjs)$")
            continue()
        endif()
        get_filename_component(abs ${f} ABSOLUTE)
        # The file's path in the resource, as qt_add_resources gives it.
        get_source_file_property(alias ${f} QT_RESOURCE_ALIAS)
        if(alias)
            set(rel ${alias})
        elseif(A_BASE)
            get_filename_component(b ${A_BASE} ABSOLUTE)
            file(RELATIVE_PATH rel ${b} ${abs})
        else()
            set(rel ${f})
        endif()
        string(REGEX REPLACE "/+" "/" path "/${A_PREFIX}/${rel}")
        string(MAKE_C_IDENTIFIER ${rel} id)
        set(unit ${dir}/${id}.cpp)
        add_custom_command(OUTPUT ${unit}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND Qt6::qmlcachegen --only-bytecode --resource-path ${path} -o ${unit} ${abs}
            DEPENDS ${abs} Qt6::qmlcachegen
            VERBATIM)
        list(APPEND units ${unit})
        list(APPEND paths ${path})
    endforeach()
    if(NOT units)
        return()
    endif()
    # The loader registers the units under their resource paths; qmlcachegen takes a file whose
    # name ends in "qmlcache_loader.cpp" for one.
    set(list ${dir}/paths.rsp)
    list(JOIN paths "\n" text)
    file(GENERATE OUTPUT ${list} CONTENT "${text}\n")
    set(loader ${dir}/${name}_qmlcache_loader.cpp)
    add_custom_command(OUTPUT ${loader}
        COMMAND Qt6::qmlcachegen --resource-name qmlcache_${name} -o ${loader} @${list}
        DEPENDS ${list} Qt6::qmlcachegen
        VERBATIM)
    # The units are compiled as one file: each is a byte array in a namespace of its own behind one
    # heavy Qt header, which a file a unit parsed again for every QML file of the set.
    set(all ${dir}/${name}_qmlcache_units.cpp)
    set(text "")
    foreach(unit IN LISTS units)
        string(APPEND text "#include \"${unit}\"\n")
    endforeach()
    file(GENERATE OUTPUT ${all} CONTENT "${text}")
    set_source_files_properties(${units} PROPERTIES HEADER_FILE_ONLY ON)
    set_source_files_properties(${all} ${loader} PROPERTIES SKIP_AUTOGEN ON SKIP_UNITY_BUILD_INCLUSION ON
                                SKIP_PRECOMPILE_HEADERS ON)
    set_source_files_properties(${all} PROPERTIES OBJECT_DEPENDS "${units}")
    target_sources(${target} PRIVATE ${units} ${all} ${loader})
    target_link_libraries(${target} PRIVATE Qt6::Qml)
endfunction()
