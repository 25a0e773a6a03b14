# The shell's input and output builtins (echo, printf, read, test and "[").
# Included by shell/CMakeLists.txt before it defines the shell itself, which
# compiles KAVRIN_SH_IO_SOURCES with the rest of the shell.
set(KAVRIN_SH_IO_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KAVRIN_SH_IO_SOURCES
    ${KAVRIN_SH_IO_DIR}/builtin_echo.cpp
    ${KAVRIN_SH_IO_DIR}/builtin_printf.cpp
    ${KAVRIN_SH_IO_DIR}/builtin_read.cpp
    ${KAVRIN_SH_IO_DIR}/builtin_test.cpp)

# Both test targets carry their own name as label, so "ctest -L shell_io"
# selects them. No further LABELS are given: a list of labels is flattened
# into the test properties by test discovery and takes the test's
# ENVIRONMENT (KAVRIN_BIN_DIR) with it.
if(KAVRIN_TESTS)
  # The handlers called directly, over a stand-in for the shell core.
  kavrin_gtest(shell_io_test
    SOURCES
      ${KAVRIN_SH_IO_DIR}/tests/io/capture.cpp
      ${KAVRIN_SH_IO_DIR}/tests/io/echo_test.cpp
      ${KAVRIN_SH_IO_DIR}/tests/io/printf_test.cpp
      ${KAVRIN_SH_IO_DIR}/tests/io/read_test.cpp
      ${KAVRIN_SH_IO_DIR}/tests/io/test_builtin_test.cpp
      ${KAVRIN_SH_IO_SOURCES}
      ${KAVRIN_SH_IO_DIR}/tests/io/core_stub.cpp)
  target_include_directories(shell_io_test PRIVATE ${KAVRIN_SH_IO_DIR} ${KAVRIN_SH_IO_DIR}/tests/io)

  # The same builtins through the built shell. The shell is defined after
  # this file is included, so the check waits for the end of the directory.
  function(kavrin_sh_io_integration_tests)
    if(NOT TARGET kavrin-sh)
      return()
    endif()
    kavrin_gtest(shell_io_sh_test SOURCES ${KAVRIN_SH_IO_DIR}/tests/io/sh_builtins_test.cpp)
    add_dependencies(shell_io_sh_test kavrin-sh)
  endfunction()
  cmake_language(DEFER CALL kavrin_sh_io_integration_tests)
endif()
