# Disk discovery, the back end and its progress, and the install, done and
# error pages: sources of the installer's library, and their tests.
target_sources(kavrin_installer_lib PRIVATE disks.cpp backend.cpp progress.cpp pages_run.cpp)

if(KAVRIN_TESTS)
  set(run_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  kavrin_gtest(installer_disks_test
    SOURCES ${run_tests}/disks_unit_test.cpp ${run_tests}/disks_sys_test.cpp
    LIBS kavrin_installer_lib TIMEOUT 120)
  kavrin_gtest(installer_backend_test
    SOURCES ${run_tests}/backend_unit_test.cpp
    LIBS kavrin_installer_lib TIMEOUT 60)
  # The stand-in back end copies with dd and grows with the real grower.
  kavrin_gtest(installer_flow_test
    SOURCES ${run_tests}/flow_backend_test.cpp
    LIBS kavrin_installer_lib TIMEOUT 120)
  if(TARGET kavrin-gptgrow)
    add_dependencies(installer_flow_test kavrin-gptgrow)
  endif()
endif()
