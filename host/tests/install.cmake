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
install_integration_test(unit/update_signature_test.cpp)
