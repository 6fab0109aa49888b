# Writes an executable's build settings source from build_settings.cpp.in.
#   cmake -DTEMPLATE=in -DOUTPUT=out.cpp -DUPDATE_ENDPOINT=... -DINSTALLER_KIND=...
#         (-DUPDATER_PUBKEY=<base64> | -DPUBKEY_FILE=<minisign .pub file>)
#         [-DTEST_ROOT_CERTIFICATES=<pem path>] -P build_settings.cmake
# A public-key file is taken whole and written as base64, as the updater settings hold it.
if(PUBKEY_FILE)
  execute_process(COMMAND base64 -w0 "${PUBKEY_FILE}" OUTPUT_VARIABLE UPDATER_PUBKEY
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${PUBKEY_FILE}")
  endif()
endif()
set(SETTING_UPDATE_ENDPOINT "${UPDATE_ENDPOINT}")
set(SETTING_UPDATER_PUBKEY "${UPDATER_PUBKEY}")
set(SETTING_INSTALLER_KIND "${INSTALLER_KIND}")
set(SETTING_TEST_ROOT_CERTIFICATES "${TEST_ROOT_CERTIFICATES}")
configure_file("${TEMPLATE}" "${OUTPUT}.tmp" @ONLY)
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
