# The bridge and the gate end to end: the real executable, its real window and web view under
# Xvfb, a test page that calls through the bridge (and around it) and reports to the loopback
# collector of the window tests (window.cmake: ORLAVIE_E2E_COLLECTOR_PORT, the helper, Python).

set(E2E_BRIDGE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/e2e_bridge)
set(E2E_BRIDGE_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/e2e_bridge)
configure_file(${E2E_BRIDGE_FIXTURE}/index.html ${E2E_BRIDGE_PAGE}/index.html COPYONLY)
configure_file(${E2E_BRIDGE_FIXTURE}/fallback.html ${E2E_BRIDGE_PAGE}/fallback.html COPYONLY)
configure_file(${E2E_BRIDGE_FIXTURE}/worker.js ${E2E_BRIDGE_PAGE}/worker.js COPYONLY)
configure_file(${E2E_BRIDGE_FIXTURE}/calls.js.in ${E2E_BRIDGE_PAGE}/calls.js @ONLY)
orlavie_desktop_variant(e2e-bridge ${E2E_BRIDGE_PAGE})

# Every scenario runs the test build, which reports to the collector's fixed port.
function(orlavie_bridge_e2e_test scenario)
  orlavie_e2e_scenario(bridge test_bridge.py orlavie-desktop-e2e-bridge ${scenario} COLLECTOR ${ARGN})
endfunction()

orlavie_bridge_e2e_test(granted_calls_reach_their_plugins_and_refusals_carry_their_texts TIMEOUT 90)
orlavie_bridge_e2e_test(a_call_with_a_wrong_invoke_key_never_settles TIMEOUT 60)
orlavie_bridge_e2e_test(bodies_a_page_sends_itself_never_end_the_host TIMEOUT 60)
orlavie_bridge_e2e_test(replaced_globals_cannot_give_a_bridge_call_another_body TIMEOUT 60)
orlavie_bridge_e2e_test(calls_over_the_message_channel_get_the_same_answers_until_a_reload
                        TIMEOUT 90)
orlavie_bridge_e2e_test(replaced_globals_never_see_a_message_channel_text TIMEOUT 60)
orlavie_bridge_e2e_test(remote_pages_are_refused_by_the_gate TIMEOUT 90)
orlavie_bridge_e2e_test(hostile_texts_from_a_remote_page_never_end_the_host TIMEOUT 180)
