# muvx_add_test(NAME SOURCES a.cpp ... LIBS lib ... LABELS unit|e2e|gui)
# Builds one GoogleTest binary and registers each of its tests with ctest.
function(muvx_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
        DISCOVERY_TIMEOUT 60)
endfunction()
