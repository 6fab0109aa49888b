# The permission tables: the manifests in permissions/ and the capabilities beside this file are
# resolved at build time into a C++ source of orlavie_core. The host reads no file at run time.
file(GLOB ORLAVIE_PERMISSION_MANIFESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/permissions/*.json)
file(GLOB ORLAVIE_CAPABILITIES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.json)

add_executable(generate_command_access ${CMAKE_CURRENT_LIST_DIR}/generate_command_access.cpp)
target_link_libraries(generate_command_access PRIVATE nlohmann_json::nlohmann_json)

set(ORLAVIE_COMMAND_ACCESS_ARGS --output ${GEN}/command_access_data.cpp)
foreach(file ${ORLAVIE_PERMISSION_MANIFESTS})
  list(APPEND ORLAVIE_COMMAND_ACCESS_ARGS --manifest ${file})
endforeach()
foreach(file ${ORLAVIE_CAPABILITIES})
  list(APPEND ORLAVIE_COMMAND_ACCESS_ARGS --capability ${file})
endforeach()

add_custom_command(
  OUTPUT ${GEN}/command_access_data.cpp
  COMMAND generate_command_access ${ORLAVIE_COMMAND_ACCESS_ARGS}
  DEPENDS generate_command_access ${ORLAVIE_PERMISSION_MANIFESTS} ${ORLAVIE_CAPABILITIES}
  VERBATIM)
target_sources(orlavie_core PRIVATE ${GEN}/command_access_data.cpp)
