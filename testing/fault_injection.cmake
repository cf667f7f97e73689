# The fault-injecting file system of the crash tests (fault_injection.h),
# and its own tests.
add_library(velt_fault_injection STATIC ${CMAKE_CURRENT_LIST_DIR}/fault_injection.cc)
target_include_directories(velt_fault_injection PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velt_fault_injection PUBLIC velt_platform)
target_link_libraries(velt_testing INTERFACE velt_fault_injection)

add_executable(fault_injection_tests ${CMAKE_CURRENT_LIST_DIR}/fault_injection_test.cc)
target_link_libraries(fault_injection_tests PRIVATE velt_testing GTest::gmock_main)
gtest_discover_tests(fault_injection_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
