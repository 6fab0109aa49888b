# The update check's timing against the local service (update_check_bench.py). Not a test.
set(UPDATE_BENCH_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/update_bench/roots.pem)
orlavie_build_settings(orlavie_build_settings_update_bench
  UPDATE_ENDPOINT "${ORLAVIE_UPDATE_ENDPOINT}" UPDATER_PUBKEY "${ORLAVIE_UPDATER_PUBKEY}"
  INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}" TEST_ROOT_CERTIFICATES "${UPDATE_BENCH_ROOTS}")
add_executable(update_check_bench ${CMAKE_CURRENT_LIST_DIR}/update_check_bench.cpp)
target_link_libraries(update_check_bench PRIVATE orlavie_host orlavie_web_assets
                      orlavie_build_settings_update_bench)

# What checks cost while they wait on a silent service (waiting_transfers_bench), and what name
# lookups cost once their checks have ended without them (abandoned_lookups_bench, which
# abandoned_lookups_bench.py runs beside a name server that never answers). Not tests.
foreach(bench waiting_transfers_bench abandoned_lookups_bench)
  add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp)
  target_include_directories(${bench} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_definitions(${bench} PRIVATE
    ORLAVIE_PYTHON="${Python3_EXECUTABLE}"
    ORLAVIE_UPDATE_SERVICE="${CMAKE_CURRENT_LIST_DIR}/../support/update_service.py")
  target_link_libraries(${bench} PRIVATE orlavie_host orlavie_web_assets orlavie_build_settings)
endforeach()
