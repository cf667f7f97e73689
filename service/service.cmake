# Configuration and the small system queries: used by the protocol session
# and by the host, so they sit below both.
add_library(velt_service_config STATIC
  local_ds_info.cc
  service_errors.cc
  service_storage.cc
  storage_error_text.cc
  system_info.cc
)
target_include_directories(velt_service_config PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velt_service_config PUBLIC velt_common velt_platform)

add_library(velt_service_core STATIC
  app_queue_watcher.cc
  global_module.cc
  node_connection.cc
  service_host.cc
  service_install.cc
)
target_link_libraries(velt_service_core PUBLIC velt_session velt_translators velt_service_config)

add_executable(deliverysvc main.cc)
target_link_libraries(deliverysvc PRIVATE velt_service_core)

add_subdirectory(tests)
