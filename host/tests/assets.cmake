# The embedded files and their serving.

# Fixture tables, made by the same tool as the real one. A test executable links one table only.
orlavie_embedded_assets(orlavie_fixture_assets ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/assets_basic)
orlavie_embedded_assets(orlavie_fixture_assets_no_entry
                        ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/assets_no_entry)

orlavie_unit_test(unit/assets_serve_test.cpp LIBS orlavie_fixture_assets)
target_compile_definitions(assets_serve_test PRIVATE
  ORLAVIE_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/assets_basic")

orlavie_unit_test(unit/assets_rules_test.cpp LIBS orlavie_fixture_assets)

orlavie_unit_test(unit/assets_missing_entry_test.cpp LIBS orlavie_fixture_assets_no_entry)

orlavie_unit_test(unit/assets_concurrency_test.cpp LIBS orlavie_fixture_assets LABELS tsan)

# The real table against the folder it was made from.
orlavie_unit_test(unit/assets_web_build_test.cpp)
target_compile_definitions(assets_web_build_test PRIVATE ORLAVIE_WEB_DIST_DIR="${ORLAVIE_WEB_DIST}")

# The build-time perfect-hash search against the run-time lookup.
orlavie_unit_test(unit/assets_perfect_hash_test.cpp LIBS orlavie_fixture_assets)
target_sources(assets_perfect_hash_test PRIVATE
  ${PROJECT_SOURCE_DIR}/host/tools/embed-assets/perfect_hash.cpp)
target_include_directories(assets_perfect_hash_test PRIVATE ${PROJECT_SOURCE_DIR}/host/tools/embed-assets)

if(ORLAVIE_BUILD_BENCHMARKS)
  include(${CMAKE_CURRENT_LIST_DIR}/bench/assets_bench.cmake)
endif()
