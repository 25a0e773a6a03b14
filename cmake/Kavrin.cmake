# Helpers shared by the program directories.

# kavrin_fuzz_target(NAME SOURCES ... [LIBS ...])
# A libFuzzer target, built only with -DKAVRIN_FUZZ=ON and clang.
function(kavrin_fuzz_target name)
  if(NOT KAVRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# kavrin_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest binary linked with the test-support library; each test case
# becomes one ctest test, so slow cases run in parallel. A skipped case shows
# as skipped in ctest (and fails under CI, see testsupport.h).
function(kavrin_gtest name)
  if(NOT KAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kavrin_testsupport GTest::gtest GTest::gtest_main
                                        ${T_LIBS})
  # PROPERTIES is a flat key/value list that gtest_discover_tests does not
  # quote, so every value must be a single word: extra labels are joined into
  # one label ("name,extra"), which `ctest -L extra` still matches.
  set(label ${name})
  foreach(l ${T_LABELS})
    string(APPEND label ",${l}")
  endforeach()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      LABELS "${label}"
      TIMEOUT ${T_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      ENVIRONMENT "KAVRIN_BIN_DIR=${KAVRIN_BIN_DIR}")
endfunction()
