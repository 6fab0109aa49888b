# Page command permissions, the bridge's transports, channels and page resources.
orlavie_unit_test(unit/permissions_table_test.cpp)
orlavie_unit_test(unit/permissions_gate_test.cpp)
orlavie_unit_test(unit/bridge_transport_test.cpp)
orlavie_unit_test(unit/bridge_channel_test.cpp LABELS tsan)
orlavie_unit_test(unit/page_documents_test.cpp)
orlavie_unit_test(unit/resources_test.cpp LABELS tsan)

# The table generator refuses data it cannot resolve, instead of leaving a command out.
set(PERMISSION_CASES ${CMAKE_CURRENT_BINARY_DIR}/permission_cases)
file(WRITE ${PERMISSION_CASES}/plugin.json
  [=[{"identifier": "core:demo", "commands": ["do_it", "undo"], "sets": {"default": ["allow-do-it"], "loop": ["again"], "again": ["loop"]}}]=])
file(WRITE ${PERMISSION_CASES}/clash.json
  [=[{"identifier": "clash", "commands": ["do_it"], "sets": {"allow-do-it": []}}]=])
file(WRITE ${PERMISSION_CASES}/extra_member.json
  [=[{"identifier": "extra", "commands": [], "sets": {}, "scope": {}}]=])
file(WRITE ${PERMISSION_CASES}/typo.json
  [=[{"identifier": "w", "windows": ["main"], "permissions": ["core:demo:allow-do_it"]}]=])
file(WRITE ${PERMISSION_CASES}/unqualified.json
  [=[{"identifier": "w", "windows": ["main"], "permissions": ["allow-undo"]}]=])
file(WRITE ${PERMISSION_CASES}/unknown_manifest.json
  [=[{"identifier": "w", "windows": ["main"], "permissions": ["core:other:default"]}]=])
file(WRITE ${PERMISSION_CASES}/cycle.json
  [=[{"identifier": "w", "windows": ["main"], "permissions": ["core:demo:loop"]}]=])
file(WRITE ${PERMISSION_CASES}/no_window.json
  [=[{"identifier": "w", "windows": [], "permissions": ["core:demo:default"]}]=])

function(permission_generator_case name expected)
  add_test(NAME permissions_generator_refuses_${name}
           COMMAND generate_command_access --output ${PERMISSION_CASES}/${name}.cpp ${ARGN})
  set_tests_properties(permissions_generator_refuses_${name} PROPERTIES
    LABELS unit PASS_REGULAR_EXPRESSION "${expected}")
endfunction()
permission_generator_case(a_misspelt_permission "is not a permission or set of \"core:demo\""
  --manifest ${PERMISSION_CASES}/plugin.json --capability ${PERMISSION_CASES}/typo.json)
permission_generator_case(a_permission_without_its_manifest "does not name its manifest"
  --manifest ${PERMISSION_CASES}/plugin.json --capability ${PERMISSION_CASES}/unqualified.json)
permission_generator_case(an_unknown_manifest "names an unknown manifest"
  --manifest ${PERMISSION_CASES}/plugin.json --capability ${PERMISSION_CASES}/unknown_manifest.json)
permission_generator_case(a_set_that_includes_itself "includes itself"
  --manifest ${PERMISSION_CASES}/plugin.json --capability ${PERMISSION_CASES}/cycle.json)
permission_generator_case(a_capability_without_windows "\"windows\" is empty"
  --manifest ${PERMISSION_CASES}/plugin.json --capability ${PERMISSION_CASES}/no_window.json)
permission_generator_case(a_set_named_like_a_permission "has the name of a permission"
  --manifest ${PERMISSION_CASES}/clash.json)
permission_generator_case(an_unknown_member "unknown member \"scope\""
  --manifest ${PERMISSION_CASES}/extra_member.json)
