find_package(ZLIB REQUIRED)
add_executable(crc32_bench crc32_bench.cc)
target_link_libraries(crc32_bench PRIVATE velt_common ZLIB::ZLIB benchmark::benchmark_main)
