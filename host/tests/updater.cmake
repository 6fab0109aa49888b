# The update check: its parsers and decisions (unit), and the check against a real local HTTPS
# update service (integration; host/tests/support/update_service.py, run with Python).

foreach(src semver_test.cpp rfc3339_test.cpp http_fields_test.cpp endpoint_test.cpp
            manifest_test.cpp check_test.cpp)
  orlavie_unit_test(unit/${src})
endforeach()
