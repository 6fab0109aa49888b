orlavie_unit_test(unit/lifecycle_test.cpp)
