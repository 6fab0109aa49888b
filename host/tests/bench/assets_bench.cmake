# Google Benchmark for the file server against plain Brotli decoding of the same streams.
# Not a test: run build/<preset>/host/tests/assets_bench by hand.
add_executable(assets_bench ${CMAKE_CURRENT_LIST_DIR}/assets_bench.cpp)
target_link_libraries(assets_bench PRIVATE orlavie_host orlavie_web_assets benchmark::benchmark)
