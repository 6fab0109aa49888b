# The download's own pieces: the in-memory buffer a package grows in.
orlavie_unit_test(unit/download_buffer_test.cpp)

# The download, verification and installation commands, driven without a window against the local
# HTTPS update service, with real minisign signatures and real ZIP archives.
find_program(MINISIGN minisign REQUIRED)
orlavie_update_integration_test(integration/update_download_test.cpp)
target_include_directories(update_download_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
