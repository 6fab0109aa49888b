# The update check's timing against the local service (update_check_bench.py). Not a test.
set(UPDATE_BENCH_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/update_bench/roots.pem)
orlavie_build_settings(orlavie_build_settings_update_bench
  UPDATE_ENDPOINT "${ORLAVIE_UPDATE_ENDPOINT}" UPDATER_PUBKEY "${ORLAVIE_UPDATER_PUBKEY}"
  INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}" TEST_ROOT_CERTIFICATES "${UPDATE_BENCH_ROOTS}")
add_executable(update_check_bench ${CMAKE_CURRENT_LIST_DIR}/update_check_bench.cpp)
target_link_libraries(update_check_bench PRIVATE orlavie_host orlavie_web_assets
                      orlavie_build_settings_update_bench)

# What checks cost while they wait on a silent service (waiting_transfers_bench). Not a test.
add_executable(waiting_transfers_bench ${CMAKE_CURRENT_LIST_DIR}/waiting_transfers_bench.cpp)
target_include_directories(waiting_transfers_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(waiting_transfers_bench PRIVATE
  ORLAVIE_PYTHON="${Python3_EXECUTABLE}"
  ORLAVIE_UPDATE_SERVICE="${CMAKE_CURRENT_LIST_DIR}/../support/update_service.py")
target_link_libraries(waiting_transfers_bench PRIVATE orlavie_host orlavie_web_assets
                      orlavie_build_settings)
