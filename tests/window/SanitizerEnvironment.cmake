# The sanitizers' settings for the tests gtest_discover_tests finds, given by the names of their
# TEST_LIST variables: leaks stay checked in the tests and in the programs they start (the
# environment is handed on); only what the libraries below us keep is let go (tests/lsan.supp).
# A leak ends a program with status 23, which none of ours gives, so a test that compares the
# status of an installer it ran sees the installer's leaks too.
#
# Stacks are unwound by frame pointers, which the system's libraries do not keep, so a leak's
# stack ends where a library took over: a library on it allocated the block itself. GTK's
# accessibility bridge is left out (there is no accessibility bus here): what it keeps is
# allocated for it by GLib, which no frame would tell from ours.
#
# Set once CTest knows the tests: a list of variables does not pass through
# gtest_discover_tests' PROPERTIES.
function(velmora_sanitizer_environment)
  if(NOT SANITIZE)
    return()
  endif()
  set(environment
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0:exitcode=23"
      "UBSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/ubsan.supp:print_stacktrace=1"
      "NO_AT_BRIDGE=1")
  set(text "")
  foreach(list ${ARGN})
    string(APPEND text "foreach(test IN LISTS ${list})\n"
                       "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${environment}\")\n"
                       "endforeach()\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/sanitizer_environment.cmake)
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
