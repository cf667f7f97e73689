# The support every test folder shares (see the headers for what each
# piece is). velt_testing_support holds what needs only the platform and
# common libraries; the headers over the storage, the protocol and the node
# (message_store.h, storage_checks.h, node_script.h, node_client.h,
# node_spool_files.h) are header-only and need their user to link those.
add_library(velt_testing_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blobs.cc
  ${CMAKE_CURRENT_LIST_DIR}/bytes.cc
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/directory.cc
  ${CMAKE_CURRENT_LIST_DIR}/loopback.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_runner.cc
  ${CMAKE_CURRENT_LIST_DIR}/scoped_env.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cc
  ${CMAKE_CURRENT_LIST_DIR}/wait.cc
)
target_include_directories(velt_testing_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velt_testing_support PUBLIC velt_platform velt_common)
target_link_libraries(velt_testing INTERFACE velt_testing_support)

# A home and a registry of its own for the whole run of a test program:
# linked as an object (its only content registers a test environment, which
# a static library would drop).
add_library(velt_testing_own_home OBJECT ${CMAKE_CURRENT_LIST_DIR}/own_home.cc)
target_link_libraries(velt_testing_own_home PUBLIC velt_testing_support GTest::gtest)
