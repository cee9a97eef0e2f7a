# Fails when a test uses QtTest's checking macros. Under GoogleTest they report to QtTest's own
# runner, which never runs, and return from the test body: the failure is lost and the test passes.
# Wait and check through tests/support/wait.h instead. QtTest's input helpers stay fine.
# Usage: cmake -DROOT=<tests folder> -P check_no_qtest_checks.cmake
if(NOT ROOT)
    message(FATAL_ERROR "ROOT (the tests folder) is not set")
endif()
file(GLOB_RECURSE _files ${ROOT}/*.cpp ${ROOT}/*.h)
set(_pattern "(^|[^A-Za-z0-9_])(QTRY_[A-Z_]+|QVERIFY[A-Z0-9_]*|QCOMPARE[A-Z_]*|QFAIL|QSKIP|QEXPECT_FAIL)[ \t]*\\(")
set(_found "")
foreach(_file IN LISTS _files)
    file(STRINGS ${_file} _lines REGEX "${_pattern}")
    foreach(_line IN LISTS _lines)
        string(STRIP "${_line}" _line)
        string(APPEND _found "\n  ${_file}: ${_line}")
    endforeach()
endforeach()
if(_found)
    message(FATAL_ERROR "QtTest's checking macros never fail a GoogleTest test; use "
                        "EXPECT_EVENTUALLY_*/ASSERT_EVENTUALLY_* from support/wait.h:${_found}")
endif()
