# The application's lifecycle end to end: restart, close, SIGTERM and the refused exit commands,
# with the real executable under Xvfb and a test page that makes the calls the tests tell it to
# (window.cmake: ORLAVIE_E2E_COLLECTOR_PORT, the x11 helper, Python).

set(E2E_LIFECYCLE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/e2e_lifecycle)
set(E2E_LIFECYCLE_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/e2e_lifecycle)
configure_file(${E2E_LIFECYCLE_FIXTURE}/index.html.in ${E2E_LIFECYCLE_PAGE}/index.html @ONLY)
configure_file(${E2E_LIFECYCLE_FIXTURE}/lifecycle.js.in ${E2E_LIFECYCLE_PAGE}/lifecycle.js @ONLY)
# Its update endpoint is a local port where nothing listens, so a check settles at once with the
# client's refusal and never leaves the machine.
orlavie_desktop_variant(e2e-lifecycle ${E2E_LIFECYCLE_PAGE}
  UPDATE_ENDPOINT "https://127.0.0.1:1/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}"
  UPDATER_PUBKEY "${ORLAVIE_UPDATER_PUBKEY}" INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}")

# Every scenario runs the test build, which reports to the collector's fixed port.
function(orlavie_lifecycle_e2e_test scenario)
  orlavie_e2e_scenario(lifecycle test_lifecycle.py orlavie-desktop-e2e-lifecycle ${scenario} COLLECTOR ${ARGN})
endfunction()

orlavie_lifecycle_e2e_test(restart_starts_a_new_instance_with_the_same_arguments TIMEOUT 120)
orlavie_lifecycle_e2e_test(two_restart_calls_start_one_new_instance TIMEOUT 90)
orlavie_lifecycle_e2e_test(restart_after_the_executable_moved_away_starts_nothing TIMEOUT 90)
orlavie_lifecycle_e2e_test(closing_the_window_ends_with_0_and_starts_nothing TIMEOUT 60)
orlavie_lifecycle_e2e_test(sigterm_runs_the_exit_steps_and_ends_with_0 TIMEOUT 90)
orlavie_lifecycle_e2e_test(exit_commands_are_refused_and_the_window_stays_open TIMEOUT 60)
orlavie_lifecycle_e2e_test(a_lone_restart_made_while_the_page_loads_is_carried_out TIMEOUT 240)
orlavie_lifecycle_e2e_test(lone_calls_made_while_the_page_loads_settle TIMEOUT 240)
orlavie_lifecycle_e2e_test(closing_the_window_or_sigterm_while_the_page_loads_ends_with_0 TIMEOUT 90)

# The event loop with loops of GTK's own nested in it: a small program over the Linux layer alone.
add_executable(orlavie_event_loop_nesting e2e/event_loop_nesting.cpp)
target_link_libraries(orlavie_event_loop_nesting PRIVATE orlavie_platform)
orlavie_e2e_scenario(lifecycle test_event_loop.py orlavie_event_loop_nesting
                     an_exit_request_taken_in_a_nested_loop_ends_the_outermost_loop TIMEOUT 60)
