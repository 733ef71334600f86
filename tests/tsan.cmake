# What a thread-sanitized tree (SANITIZE "thread") changes for the tests of the concurrent code
# (download engine, package manager, sign-in library and layer, analytics):
# - VELMORA_TSAN_TEST_PROPERTIES, given to gtest_discover_tests after a folder's own properties:
#   the suppressions of third-party libraries (tests/tsan.supp), a stop at the first report, and
#   a hard limit per test that allows for the sanitizer's slowdown (five to fifteen times).
# - velmora_tsan_skip_tests(names...): disables there the tests that cannot mean anything under
#   it; call it after the folder's gtest_discover_tests.
set(VELMORA_TSAN_TEST_PROPERTIES "")
if(SANITIZE STREQUAL "thread")
  set(VELMORA_TSAN_TEST_PROPERTIES
    ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    TIMEOUT 600)
endif()

function(velmora_tsan_skip_tests)
  if(SANITIZE STREQUAL "thread")
    velmora_discovered_test_properties(tsan_skipped "DISABLED TRUE" ${ARGN})
  endif()
endfunction()
