# Disk discovery, the back end and its progress, and the install, done and
# error pages: sources of the installer's library, and their tests.
target_sources(kavrin_installer_lib PRIVATE disks.cpp backend.cpp progress.cpp pages_run.cpp)

if(KAVRIN_TESTS)
  set(run_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  kavrin_gtest(installer_disks_test
    SOURCES ${run_tests}/disks_unit_test.cpp ${run_tests}/disks_sys_test.cpp
    LIBS kavrin_installer_lib TIMEOUT 120)
  # The disk list as drawn, through the program's hit-list mode.
  kavrin_gtest(installer_disks_list_test
    SOURCES ${run_tests}/disks_list_test.cpp TIMEOUT 60)
  add_dependencies(installer_disks_list_test kavrin-installer)
  kavrin_gtest(installer_backend_test
    SOURCES ${run_tests}/backend_unit_test.cpp
    LIBS kavrin_installer_lib TIMEOUT 60)
  # The stand-in back end copies with dd and grows with the real grower.
  kavrin_gtest(installer_flow_test
    SOURCES ${run_tests}/flow_backend_test.cpp
    LIBS kavrin_installer_lib TIMEOUT 120)
  # The whole flow on a headless compositor, with the same stand-in.
  kavrin_gtest(installer_flow_desktop_test
    SOURCES ${run_tests}/flow_desktop_test.cpp
    LIBS kavrin TIMEOUT 180 LABELS wayland)
  add_dependencies(installer_flow_desktop_test kavrin-installer kavrin-test-input)
  if(TARGET kavrin-gptgrow)
    add_dependencies(installer_flow_test kavrin-gptgrow)
    add_dependencies(installer_flow_desktop_test kavrin-gptgrow)
  endif()
endif()

# The parsers of what the back end and the manifest leave behind, fuzzed
# over an instrumented copy of the installer's library.
kavrin_fuzz_library(kavrin_installer_run_fuzz FROM kavrin_installer_lib)
foreach(f manifest progress log)
  kavrin_fuzz_target(installer_fuzz_${f} SOURCES fuzz/fuzz_${f}.cpp LIBS kavrin_installer_run_fuzz
                     CORPUS fuzz/corpus/installer_fuzz_${f})
endforeach()

option(KAVRIN_INSTALLER_BENCH "Build the installer's back-end and install-page benchmark" OFF)
if(KAVRIN_INSTALLER_BENCH)
  add_executable(installer-run-bench bench/run_bench.cpp)
  target_link_libraries(installer-run-bench PRIVATE kavrin_installer_lib)
endif()
