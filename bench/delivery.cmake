# Delivery through a real veltnode on loopback: one 256 MiB message each
# way and 10,000 messages of 1 KiB, with the peak memory of both processes.
add_executable(delivery_bench delivery_bench.cc)
target_link_libraries(delivery_bench PRIVATE velt_service_core velt_testing benchmark::benchmark)
target_compile_definitions(delivery_bench PRIVATE VELTNODE_PATH="$<TARGET_FILE:veltnode>")
# The node runs as a child process and the storage library is loaded from
# beside the executable: both must be built with the bench.
add_dependencies(delivery_bench veltnode msgstore)
