# Outside input that must never end the host: JSON nesting, sizes, long keys and paths.
orlavie_unit_test(unit/json_limits_test.cpp)
