# The update road end to end: the real executable under Xvfb, the web build's own updater code in
# a test page or the web build itself, and the local HTTPS update service
# (support/update_service.py) on a fixed port; the packages are signed at test time with the
# test builds' own minisign keys.

# The service's port is written into the test builds' endpoint, so it is fixed at configure time.
set(ORLAVIE_E2E_UPDATE_PORT 47342 CACHE STRING "Loopback port of the end-to-end tests' update service")
set(E2E_UPDATE_ENDPOINT
    "https://127.0.0.1:${ORLAVIE_E2E_UPDATE_PORT}/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}")
# The trusted test builds trust only the roots each test writes here before starting one.
set(E2E_UPDATE_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/e2e_update/roots.pem)
# Each trusted test build makes its own key pair when it is built; the tests sign with its secret
# key.
set(E2E_UPDATE_KEYS ${CMAKE_CURRENT_BINARY_DIR}/e2e_update/keys)
set(E2E_WEB_BUILD_KEYS ${CMAKE_CURRENT_BINARY_DIR}/e2e_update/web_build_keys)

# A copy of the web build with the test page in place of its entry page. It is kept in step when
# the build is configured: every file of the web build is a configure dependency, files the web
# build no longer has are removed, and unchanged files keep their times so nothing is embedded
# again without need.
set(E2E_UPDATE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/e2e_update_page)
set(E2E_UPDATE_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/e2e_update)
set(E2E_UPDATE_CHUNKS "[]")
if(IS_DIRECTORY "${ORLAVIE_WEB_DIST}")
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE "${ORLAVIE_WEB_DIST}" "${ORLAVIE_WEB_DIST}/*")
  list(REMOVE_ITEM web_files index.html)
  file(GLOB_RECURSE copied LIST_DIRECTORIES false RELATIVE "${E2E_UPDATE_PAGE}" "${E2E_UPDATE_PAGE}/*")
  list(REMOVE_ITEM copied index.html update_page.js ${web_files})
  foreach(stale IN LISTS copied)
    file(REMOVE "${E2E_UPDATE_PAGE}/${stale}")
  endforeach()
  foreach(file IN LISTS web_files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORLAVIE_WEB_DIST}/${file}")
    get_filename_component(folder "${E2E_UPDATE_PAGE}/${file}" DIRECTORY)
    file(COPY "${ORLAVIE_WEB_DIST}/${file}" DESTINATION "${folder}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORLAVIE_WEB_DIST}/index.html")
  # The command chunks: the scripts under assets/ other than the module the entry page loads.
  file(READ "${ORLAVIE_WEB_DIST}/index.html" entry_page)
  string(REGEX MATCH "<script type=\"module\"[^>]*src=\"/(assets/[^\"]+)\"" _ "${entry_page}")
  set(main_module "${CMAKE_MATCH_1}")
  set(chunks "")
  foreach(file IN LISTS web_files)
    if(file MATCHES "^assets/[^/]+\\.js$" AND NOT file STREQUAL main_module)
      list(APPEND chunks "\"/${file}\"")
    endif()
  endforeach()
  list(JOIN chunks ", " E2E_UPDATE_CHUNKS)
  set(E2E_UPDATE_CHUNKS "[${E2E_UPDATE_CHUNKS}]")
endif()
configure_file(${E2E_UPDATE_FIXTURE}/index.html ${E2E_UPDATE_PAGE}/index.html COPYONLY)
configure_file(${E2E_UPDATE_FIXTURE}/update_page.js.in ${E2E_UPDATE_PAGE}/update_page.js @ONLY)

# The same test page in two builds: one trusts the test roots and a test key, the other, as the
# shipped program, the system's roots alone (it never gets as far as a signature).
orlavie_desktop_variant(e2e-update ${E2E_UPDATE_PAGE}
  UPDATE_ENDPOINT "${E2E_UPDATE_ENDPOINT}" MINISIGN_KEY_DIR "${E2E_UPDATE_KEYS}"
  INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}" TEST_ROOT_CERTIFICATES "${E2E_UPDATE_ROOTS}")
orlavie_desktop_variant(e2e-update-untrusted ${E2E_UPDATE_PAGE}
  UPDATE_ENDPOINT "${E2E_UPDATE_ENDPOINT}" UPDATER_PUBKEY "${ORLAVIE_UPDATER_PUBKEY}"
  INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}")
# The web build itself, unchanged, with the test roots and a key of its own: its own update
# prompt drives the whole road.
orlavie_desktop_variant(e2e-update-web-build ${ORLAVIE_WEB_DIST}
  UPDATE_ENDPOINT "${E2E_UPDATE_ENDPOINT}" MINISIGN_KEY_DIR "${E2E_WEB_BUILD_KEYS}"
  INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}" TEST_ROOT_CERTIFICATES "${E2E_UPDATE_ROOTS}")

# Every scenario runs a test build, which reports to the collector's fixed port and asks the
# service's fixed port: both take the "collector" lock.
function(orlavie_update_e2e_test scenario)
  orlavie_e2e_scenario(update test_update.py orlavie-desktop-e2e-update ${scenario} COLLECTOR ${ARGN}
    ARGS --untrusted-exe $<TARGET_FILE:orlavie-desktop-e2e-update-untrusted>
         --web-build-exe $<TARGET_FILE:orlavie-desktop-e2e-update-web-build>
         --keys ${E2E_UPDATE_KEYS} --web-build-keys ${E2E_WEB_BUILD_KEYS}
         --roots ${E2E_UPDATE_ROOTS} --update-port ${ORLAVIE_E2E_UPDATE_PORT})
endfunction()

orlavie_update_e2e_test(the_pages_check_reaches_the_service_and_its_summary_reaches_the_page TIMEOUT 90)
orlavie_update_e2e_test(hostile_answers_end_each_check_with_its_text_and_the_host_goes_on TIMEOUT 90)
orlavie_update_e2e_test(the_shipped_trust_refuses_the_test_service TIMEOUT 60)
orlavie_update_e2e_test(the_web_build_installs_a_found_update_at_once_and_the_installer_restarts_it TIMEOUT 180)
orlavie_update_e2e_test(download_reports_every_event_and_install_starts_the_installer_which_restarts_the_host TIMEOUT 120)
orlavie_update_e2e_test(the_msi_road_starts_msiexec_from_the_path_or_from_systemroot TIMEOUT 120)
orlavie_update_e2e_test(install_repeats_after_a_failure_before_the_launch_and_an_unrunnable_installer_hides_the_host TIMEOUT 120)
orlavie_update_e2e_test(silent_checks_leave_the_pages_files_and_a_time_limit_working TIMEOUT 120)
orlavie_update_e2e_test(a_page_that_leaves_for_a_remote_one_hands_it_nothing_of_its_calls TIMEOUT 90)
orlavie_update_e2e_test(a_page_that_reloads_hands_its_next_document_nothing_of_its_calls TIMEOUT 90)
