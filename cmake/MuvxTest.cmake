# muvx_add_test(NAME SOURCES a.cpp ... LIBS lib ... LABELS unit|e2e|gui [TIMEOUT seconds] [COST seconds])
# Builds one GoogleTest binary and registers each of its tests with ctest.
# TIMEOUT (default 300) only keeps a broken build from hanging. COST, the
# seconds a test is expected to take, lets a parallel ctest start the long
# ones first, on a fresh build too, instead of last in their long tail.
function(muvx_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(T_PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_COST)
        list(APPEND T_PROPERTIES COST ${T_COST})
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}
        PROPERTIES ${T_PROPERTIES}
        DISCOVERY_TIMEOUT 60)
endfunction()
