# The web view's data folder: one copy owns it at a time and a later copy hands over to it; a
# restart keeps what the page stored; a folder that cannot be written ends the start. Unit tests
# of the claim, with real processes for the lock and the hand-over, and end-to-end tests of the
# real executable under Xvfb, with a test page that stores data and reports what it finds to the
# collector of the window tests (window.cmake: ORLAVIE_E2E_COLLECTOR_PORT, the helper, Python).

orlavie_unit_test(unit/data_folder_owner_test.cpp)

set(E2E_STORAGE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/e2e_storage)
set(E2E_STORAGE_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/e2e_storage)
configure_file(${E2E_STORAGE_FIXTURE}/index.html ${E2E_STORAGE_PAGE}/index.html COPYONLY)
configure_file(${E2E_STORAGE_FIXTURE}/storage.js.in ${E2E_STORAGE_PAGE}/storage.js @ONLY)
orlavie_desktop_variant(e2e-storage ${E2E_STORAGE_PAGE})

# The scenarios that run the test build report to the collector's fixed port; the others run the
# shipped executable, whose page reports nothing.
function(orlavie_data_folder_e2e_test scenario)
  orlavie_e2e_scenario(data_folder test_data_folder.py orlavie-desktop-e2e-storage ${scenario}
                       ${ARGN} ARGS --shipped-exe $<TARGET_FILE:orlavie-desktop>)
endfunction()

orlavie_data_folder_e2e_test(two_copies_started_at_once_keep_every_completed_write COLLECTOR
                             TIMEOUT 300)
orlavie_data_folder_e2e_test(a_second_copy_brings_the_running_window_to_the_front_and_ends_with_0
                             COLLECTOR TIMEOUT 90)
orlavie_data_folder_e2e_test(
  an_owner_that_does_not_answer_is_reported_and_a_killed_one_leaves_no_claim COLLECTOR TIMEOUT 150)
orlavie_data_folder_e2e_test(a_restart_keeps_the_stored_data COLLECTOR TIMEOUT 120)
orlavie_data_folder_e2e_test(a_data_folder_that_cannot_be_written_ends_the_start TIMEOUT 90)
