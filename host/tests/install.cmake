# The update's verification and installation: base64, minisign signatures, package kinds and ZIP
# extraction, installer command lines, download events, the installation's order and the launch.

orlavie_unit_test(unit/update_base64_test.cpp)
orlavie_unit_test(unit/update_package_test.cpp)
orlavie_unit_test(unit/update_installer_command_test.cpp)
orlavie_unit_test(unit/update_download_events_test.cpp)

# install_integration_test(<file>): a gtest executable whose tests use real programs (minisign,
# shell scripts, an X server) and the file system; label "integration".
function(install_integration_test src)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
  target_link_libraries(${name} PRIVATE orlavie_host orlavie_web_assets orlavie_build_settings
                        GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
endfunction()

find_program(MINISIGN minisign REQUIRED)
install_integration_test(integration/update_signature_test.cpp)
install_integration_test(integration/update_install_test.cpp)

# The end of the process after the launch, shown in a child with a running GTK main loop.
add_executable(update_exit_child integration/update_exit_child.cpp)
target_link_libraries(update_exit_child PRIVATE orlavie_host orlavie_web_assets orlavie_build_settings
                      PkgConfig::GTK3)
install_integration_test(integration/update_exit_test.cpp)
target_compile_definitions(update_exit_test PRIVATE ORLAVIE_EXIT_CHILD="$<TARGET_FILE:update_exit_child>")
add_dependencies(update_exit_test update_exit_child)
