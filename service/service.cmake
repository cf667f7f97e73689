add_library(velt_service_core STATIC
  global_module.cc
  local_ds_info.cc
  service_errors.cc
  service_host.cc
  service_install.cc
  system_info.cc
)
target_include_directories(velt_service_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velt_service_core PUBLIC velt_common velt_platform)

add_executable(deliverysvc main.cc)
target_link_libraries(deliverysvc PRIVATE velt_service_core)

add_subdirectory(tests)
