# The CMake shapes every view folder uses. Folders that sort before app/views/common include this
# file themselves; the guard defines the functions once.
include_guard(GLOBAL)

# A view's library `name`: the folder's C++ (its tests in `name`_test, TEST_TIMEOUT as zv_package's)
# and its qml/*.qml and qml/*.js under the resource prefix `prefix`.
function(zv_views_package name prefix)
    cmake_parse_arguments(A "" "TEST_TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
    # Imported targets belong to the folder that finds them: each view folder finds Qt itself.
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick)
    set(timeout "")
    if(A_TEST_TIMEOUT)
        set(timeout TEST_TIMEOUT ${A_TEST_TIMEOUT})
    endif()
    zv_package(${name} DEPS ${A_DEPS} TEST_DEPS ${A_TEST_DEPS} ${timeout})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PUBLIC Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick)
    file(GLOB qml RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS qml/*.qml qml/*.js)
    zv_qml_resources(${name} ${name}_qml PREFIX ${prefix} BASE qml FILES ${qml})
endfunction()

# A view's pages under Qt Quick Test: `name` is the runner built from qmltest/main.cpp against
# `target` (and DEPS), run over the qmltest folder as the test `test`, or with PER_FILE once per
# qmltest/tst_*.qml as `test`.tst_<file>; TIMEOUT defaults to 300 s.
function(zv_views_qml_test name target test)
    cmake_parse_arguments(A "PER_FILE" "TIMEOUT" "DEPS" ${ARGN})
    if(NOT ZV_TESTS)
        return()
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest)
    add_executable(${name} qmltest/main.cpp)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${target} app_views_common ${A_DEPS} Qt6::QuickTest)
    zv_test_program(${name})
    set(tests "")
    if(A_PER_FILE)
        file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/qmltest/tst_*.qml)
        foreach(f IN LISTS files)
            get_filename_component(n ${f} NAME_WE)
            add_test(NAME ${test}.${n} COMMAND ${name} -input ${f})
            list(APPEND tests ${test}.${n})
        endforeach()
    else()
        add_test(NAME ${test} COMMAND ${name} -input ${CMAKE_CURRENT_SOURCE_DIR}/qmltest)
        list(APPEND tests ${test})
    endif()
    # Started early by their expected length (ZvPackage.cmake's zv_test says why). The time-out is
    # the suite's ten minutes: rendering on a loaded machine took a set past two.
    set(limit 600)
    if(A_TIMEOUT GREATER limit)
        set(limit ${A_TIMEOUT})
    endif()
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${limit} COST ${A_TIMEOUT}
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0")
endfunction()

# A view's screens on fake state, in a window or as a still (--grab FILE): `target`_gallery built
# from gallery/main.cpp, with gallery/*.qml under the resource prefix QML_PREFIX.
function(zv_views_gallery target)
    cmake_parse_arguments(A "" "QML_PREFIX" "" ${ARGN})
    add_executable(${target}_gallery gallery/main.cpp)
    zv_gallery(${target}_gallery)
    target_link_libraries(${target}_gallery PRIVATE ${target} app_views_common app_widgets_theme)
    file(GLOB qml RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS gallery/*.qml)
    if(qml)
        qt_add_resources(${target}_gallery ${target}_gallery_qml PREFIX ${A_QML_PREFIX} BASE gallery
                         FILES ${qml})
    endif()
endfunction()
