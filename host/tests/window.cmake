# The window "main" and its web view: unit tests of the Linux layer's pure parts, and the
# end-to-end tests of the real executable under Xvfb (label "e2e").

orlavie_unit_test(unit/color_scheme_test.cpp LIBS orlavie_web_assets orlavie_platform)

# The test page reports to a loopback collector whose port is written into its scripts here,
# before the folder is embedded. Tests that run the test build take the "collector" lock.
set(ORLAVIE_E2E_COLLECTOR_PORT 47311 CACHE STRING "Loopback port of the end-to-end tests' report collector")
set(E2E_PAGE ${CMAKE_CURRENT_BINARY_DIR}/e2e_page)
set(E2E_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/e2e_page)
configure_file(${E2E_FIXTURE}/index.html ${E2E_PAGE}/index.html COPYONLY)
configure_file(${E2E_FIXTURE}/second.html ${E2E_PAGE}/second.html COPYONLY)
configure_file(${E2E_FIXTURE}/e2e.js.in ${E2E_PAGE}/e2e.js @ONLY)
configure_file(${E2E_FIXTURE}/second.js.in ${E2E_PAGE}/second.js @ONLY)
orlavie_desktop_variant(e2e ${E2E_PAGE})

pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(orlavie_e2e_x11_helper e2e/x11_helper.cpp)
target_link_libraries(orlavie_e2e_x11_helper PRIVATE PkgConfig::GTK3 PkgConfig::X11)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(E2E_ARTEFACTS ${CMAKE_BINARY_DIR}/e2e-artefacts)

# orlavie_e2e_scenario(<area> <script> <executable target> <scenario> TIMEOUT <s> [COLLECTOR]
#                      [ARGS ...]): one scenario of an end-to-end test script as a ctest.
function(orlavie_e2e_scenario area script exe scenario)
  cmake_parse_arguments(ARG "COLLECTOR" "TIMEOUT" "ARGS" ${ARGN})
  if(area)
    set(name e2e.${area}.${scenario})
  else()
    set(name e2e.${scenario})
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${script} ${scenario}
            --exe $<TARGET_FILE:${exe}> ${ARG_ARGS}
            --helper $<TARGET_FILE:orlavie_e2e_x11_helper> --artefacts ${E2E_ARTEFACTS}/${area}
            --collector-port ${ORLAVIE_E2E_COLLECTOR_PORT})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
  if(ARG_COLLECTOR)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK collector)
  endif()
endfunction()

function(orlavie_e2e_test scenario)
  orlavie_e2e_scenario("" test_window.py orlavie-desktop ${scenario} ${ARGN}
                       ARGS --e2e-exe $<TARGET_FILE:orlavie-desktop-e2e>)
endfunction()

orlavie_e2e_test(window_opens_at_1360_by_860 TIMEOUT 60)
orlavie_e2e_test(window_opens_at_2720_by_1720_with_scale_2 TIMEOUT 60)
orlavie_e2e_test(real_page_is_painted TIMEOUT 60)
orlavie_e2e_test(closing_the_window_ends_the_process_with_0 TIMEOUT 60)
orlavie_e2e_test(unusable_data_folder_ends_the_process_abnormally TIMEOUT 60)
orlavie_e2e_test(storage_survives_a_restart COLLECTOR TIMEOUT 90)
orlavie_e2e_test(page_sees_message_channel_and_fixed_zoom COLLECTOR TIMEOUT 60)
orlavie_e2e_test(ipc_call_settles_and_a_call_without_key_stays_pending COLLECTOR TIMEOUT 60)
orlavie_e2e_test(new_window_requests_open_nothing COLLECTOR TIMEOUT 60)
orlavie_e2e_test(link_to_another_origin_replaces_the_page_and_keeps_the_title COLLECTOR TIMEOUT 60)
orlavie_e2e_test(dropped_file_never_reaches_the_page COLLECTOR TIMEOUT 60)
orlavie_e2e_test(dark_preference_reaches_the_page COLLECTOR TIMEOUT 90)

# The start-up benchmark's comparison program: a bare web view on the same files.
add_executable(orlavie_bare_webview bench/bare_webview.cpp)
target_link_libraries(orlavie_bare_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
