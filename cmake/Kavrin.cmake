# Helpers shared by the program directories.

# The list of fuzz targets and their seed corpora that `make fuzz` runs
# (tools/run-fuzz), rewritten at each configure.
set(KAVRIN_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
if(KAVRIN_FUZZ)
  file(WRITE ${KAVRIN_FUZZ_LIST} "")
endif()

# The sanitizers of everything a fuzz target runs, with undefined behaviour
# fatal, so that the fuzzer counts it as a crash.
set(KAVRIN_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# kavrin_fuzz_library(NAME FROM LIBRARY)
# The library the fuzz targets link in place of LIBRARY. With KAVRIN_FUZZ it
# is a copy of LIBRARY (same sources, include directories, options and
# links) instrumented for coverage, so that the fuzzer is guided by the code
# under test and not only by the target's own few lines. Otherwise it is
# LIBRARY itself, which the test build replays the corpora against.
function(kavrin_fuzz_library name)
  cmake_parse_arguments(L "" "FROM" "" ${ARGN})
  if(NOT KAVRIN_FUZZ)
    add_library(${name} ALIAS ${L_FROM})
    return()
  endif()
  get_target_property(dir ${L_FROM} SOURCE_DIR)
  get_target_property(sources ${L_FROM} SOURCES)
  set(abs_sources)
  foreach(s ${sources})
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir})
    list(APPEND abs_sources ${s})
  endforeach()
  add_library(${name} STATIC ${abs_sources})
  foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_OPTIONS
               COMPILE_DEFINITIONS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(v ${L_FROM} ${prop})
    if(v)
      set_target_properties(${name} PROPERTIES ${prop} "${v}")
    endif()
  endforeach()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link ${KAVRIN_FUZZ_FLAGS})
endfunction()

# kavrin_fuzz_target(NAME SOURCES ... [LIBS ...] CORPUS dir)
# With KAVRIN_FUZZ (clang): a libFuzzer target; `make fuzz` runs it over a
# copy of its seed corpus, CORPUS (relative to the calling directory).
# In the test build: the same sources as a plain program whose main
# (testsupport/fuzz_replay.cpp) feeds it the files it is given, and a test
# (label fuzz-replay) that replays the seed corpus once, so that a change
# which breaks a target shows in the regular test run. A target that needs
# root exits 77 without it, and fails instead when CI is set.
function(kavrin_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(F_CORPUS)
    cmake_path(ABSOLUTE_PATH F_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_DIRECTORY ${F_CORPUS})
      message(FATAL_ERROR "fuzz target ${name}: no corpus directory ${F_CORPUS}")
    endif()
  elseif(KAVRIN_FUZZ OR KAVRIN_TESTS)
    message(WARNING "fuzz target ${name} has no seed corpus (CORPUS dir)")
  endif()

  if(KAVRIN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KAVRIN_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${KAVRIN_FUZZ_FLAGS})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    if(NOT TARGET kavrin_fuzz_targets)
      add_custom_target(kavrin_fuzz_targets)
    endif()
    add_dependencies(kavrin_fuzz_targets ${name})
    file(APPEND ${KAVRIN_FUZZ_LIST} "${name}\t${F_CORPUS}\n")
    # A libFuzzer binary given -runs=0 runs the corpus once and stops.
    set(replay_args -runs=0)
  elseif(KAVRIN_TESTS)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE kavrin_fuzz_replay ${F_LIBS})
    set(replay_args)
  else()
    return()
  endif()

  if(KAVRIN_TESTS AND F_CORPUS)
    add_test(NAME ${name} COMMAND ${name} ${replay_args} ${F_CORPUS})
    # Labels joined as kavrin_gtest joins them. A target that cannot run
    # here (one that needs root, outside CI) exits 77, a skip.
    set_tests_properties(${name} PROPERTIES LABELS "${name},fuzz-replay" TIMEOUT 120
                                            SKIP_RETURN_CODE 77)
  endif()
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
