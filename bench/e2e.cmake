# Delivery from one application to another through real processes: a
# veltnode and two deliverysvc services started by the benchmark, which
# plays both applications through the storage library.
add_executable(e2e_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cc)
target_link_libraries(e2e_bench PRIVATE velt_platform velt_testing benchmark::benchmark)
target_compile_definitions(e2e_bench PRIVATE
  VELTNODE_PATH="$<TARGET_FILE:veltnode>"
  DELIVERYSVC_PATH="$<TARGET_FILE:deliverysvc>")
# The programs run as children and the storage library is loaded from
# beside the executable: all are built with the bench.
add_dependencies(e2e_bench veltnode deliverysvc msgstore)
