# The download's own pieces: the in-memory buffer a package grows in.
orlavie_unit_test(unit/download_buffer_test.cpp)

# The download, verification and installation commands, driven without a window against the local
# HTTPS update service, with real minisign signatures and real ZIP archives.
find_program(MINISIGN minisign REQUIRED)
orlavie_update_integration_test(integration/update_download_test.cpp)
target_include_directories(update_download_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)

# The download's benchmark: time, memory and verification against floors of the same run.
if(ORLAVIE_BUILD_BENCHMARKS)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(download_bench bench/download_bench.cpp)
  target_link_libraries(download_bench PRIVATE orlavie_host orlavie_web_assets orlavie_build_settings
                        PkgConfig::HTTPLIB)
endif()

# The page's side of a large download, in the real window (bench/page_download_bench.py): a test
# page that downloads through the bridge and measures how long its event loop stalls.
set(BENCH_DOWNLOAD_PAGE ${CMAKE_CURRENT_BINARY_DIR}/bench_download)
set(BENCH_DOWNLOAD_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/bench_download_roots/roots.pem)
configure_file(fixtures/bench_download/index.html ${BENCH_DOWNLOAD_PAGE}/index.html COPYONLY)
configure_file(fixtures/bench_download/bench.js.in ${BENCH_DOWNLOAD_PAGE}/bench.js @ONLY)
orlavie_desktop_variant(bench-download ${BENCH_DOWNLOAD_PAGE}
  UPDATE_ENDPOINT "https://127.0.0.1:${ORLAVIE_E2E_UPDATE_PORT}/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}"
  UPDATER_PUBKEY "${ORLAVIE_UPDATER_PUBKEY}" INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}"
  TEST_ROOT_CERTIFICATES "${BENCH_DOWNLOAD_ROOTS}")

# Memory over many reloads with calls in flight (bench/page_reload_memory.py): a test page that
# checks, starts a download and a second check, and reloads while they run. It trusts a key pair
# of its own, made when it is built, and the roots the benchmark writes.
set(BENCH_RELOAD_PAGE ${CMAKE_CURRENT_BINARY_DIR}/bench_reload)
configure_file(fixtures/bench_reload/index.html ${BENCH_RELOAD_PAGE}/index.html COPYONLY)
configure_file(fixtures/bench_reload/bench.js.in ${BENCH_RELOAD_PAGE}/bench.js @ONLY)
orlavie_desktop_variant(bench-reload ${BENCH_RELOAD_PAGE}
  UPDATE_ENDPOINT "https://127.0.0.1:${ORLAVIE_E2E_UPDATE_PORT}/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}"
  MINISIGN_KEY_DIR "${CMAKE_CURRENT_BINARY_DIR}/bench_reload_keys"
  INSTALLER_KIND "${ORLAVIE_INSTALLER_KIND}"
  TEST_ROOT_CERTIFICATES "${CMAKE_CURRENT_BINARY_DIR}/bench_reload_roots/roots.pem")
