# The update check: its parsers and decisions (unit), and the check against a real local HTTPS
# update service (integration; host/tests/support/update_service.py, run with Python).

foreach(src semver_test.cpp rfc3339_test.cpp http_fields_test.cpp endpoint_test.cpp
            manifest_test.cpp check_test.cpp)
  orlavie_unit_test(unit/${src})
endforeach()

# Integration tests: the check against the local update service. They carry the label
# "integration" only (and "tsan" for the concurrent one); the service is Python with the
# cryptography package (scripts/setup.sh).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(orlavie_update_integration_test src)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  get_filename_component(name ${src} NAME_WE)
  orlavie_unit_test(${src} KIND integration LABELS ${ARG_LABELS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    ORLAVIE_PYTHON="${Python3_EXECUTABLE}"
    ORLAVIE_UPDATE_SERVICE="${CMAKE_CURRENT_SOURCE_DIR}/support/update_service.py")
endfunction()

orlavie_update_integration_test(integration/update_check_test.cpp)
orlavie_update_integration_test(integration/update_road_concurrency_test.cpp LABELS tsan)
target_include_directories(update_road_concurrency_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
orlavie_update_integration_test(integration/update_name_lookup_test.cpp LABELS tsan)

if(ORLAVIE_BUILD_BENCHMARKS)
  include(${CMAKE_CURRENT_LIST_DIR}/bench/update_check_bench.cmake)
endif()
