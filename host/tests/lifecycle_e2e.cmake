# The application's lifecycle end to end: restart, close, SIGTERM and the refused exit commands,
# with the real executable under Xvfb and a test page that makes the calls the tests tell it to
# (window.cmake: ORLAVIE_E2E_COLLECTOR_PORT, the x11 helper, Python).

set(E2E_LIFECYCLE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/e2e_lifecycle)
set(E2E_LIFECYCLE_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/e2e_lifecycle)
configure_file(${E2E_LIFECYCLE_FIXTURE}/index.html ${E2E_LIFECYCLE_PAGE}/index.html COPYONLY)
configure_file(${E2E_LIFECYCLE_FIXTURE}/lifecycle.js.in ${E2E_LIFECYCLE_PAGE}/lifecycle.js @ONLY)
orlavie_desktop_variant(e2e-lifecycle ${E2E_LIFECYCLE_PAGE})

# Every scenario runs the test build, which reports to the collector's fixed port.
function(orlavie_lifecycle_e2e_test scenario)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  add_test(NAME e2e.lifecycle.${scenario}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_lifecycle.py ${scenario}
            --exe $<TARGET_FILE:orlavie-desktop-e2e-lifecycle>
            --helper $<TARGET_FILE:orlavie_e2e_x11_helper> --artefacts ${E2E_ARTEFACTS}/lifecycle
            --collector-port ${ORLAVIE_E2E_COLLECTOR_PORT})
  set_tests_properties(e2e.lifecycle.${scenario} PROPERTIES
    LABELS e2e TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK collector)
endfunction()

orlavie_lifecycle_e2e_test(restart_starts_a_new_instance_with_the_same_arguments TIMEOUT 120)
orlavie_lifecycle_e2e_test(two_restart_calls_start_one_new_instance TIMEOUT 90)
orlavie_lifecycle_e2e_test(restart_after_the_executable_moved_away_starts_nothing TIMEOUT 90)
orlavie_lifecycle_e2e_test(closing_the_window_ends_with_0_and_starts_nothing TIMEOUT 60)
orlavie_lifecycle_e2e_test(sigterm_runs_the_exit_steps_and_ends_with_0 TIMEOUT 90)
orlavie_lifecycle_e2e_test(exit_commands_are_refused_and_the_window_stays_open TIMEOUT 60)
