# The station flow, the station screen messages and the agent's side of the
# heartbeat: a library of the app's own, included by the app's CMakeLists.
set(flow_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(pellion_station_flow STATIC
  ${flow_dir}/screen.cpp ${flow_dir}/health.cpp ${flow_dir}/stationflow.cpp
  ${flow_dir}/release.cpp ${flow_dir}/batch.cpp ${flow_dir}/pharmacy.cpp
  ${flow_dir}/unbind.cpp ${flow_dir}/submit.cpp)
target_include_directories(pellion_station_flow PUBLIC ${flow_dir})
target_link_libraries(pellion_station_flow PUBLIC
  pellion_station pellion_binding pellion_serials pellion_nfc pellion_heartbeat pellion_serialcode pellion_classify
  pellion_pairing)

# The sessions run on the simulated reader through the real chip session; the
# heartbeat and the screen against real HTTP on loopback.
pellion_test(NAME station_flow_test
  SOURCES ${flow_dir}/screen_test.cpp ${flow_dir}/health_test.cpp ${flow_dir}/stationflow_test.cpp ${flow_dir}/release_test.cpp
  DEPS pellion_station_flow pellion_httplib
  LABELS concurrency
  TIMEOUT 120)

# The built program with its station screen against the built mock, as
# processes (Linux processes: not under wine).
if(NOT WIN32 AND PELLION_TESTS)
  pellion_test(NAME station_flow_e2e_test
    SOURCES ${flow_dir}/flow_e2e_test.cpp
    DEPS pellion_base pellion_serialcode pellion_httplib nlohmann_json::nlohmann_json
    LABELS nowine concurrency
    TIMEOUT 120)
  target_compile_definitions(station_flow_e2e_test PRIVATE
    PELLION_STATION_BIN="$<TARGET_FILE:pellion-station>" PELLION_MOCK_BIN="$<TARGET_FILE:pellion-mock>")
  add_dependencies(station_flow_e2e_test pellion-station pellion-mock)
endif()

# The batch void on the simulated reader against a cloud on loopback, and the
# pharmacy name written into settings files in a temporary folder.
pellion_test(NAME station_batch_test
  SOURCES ${flow_dir}/batch_test.cpp ${flow_dir}/pharmacy_test.cpp
  DEPS pellion_station_flow pellion_httplib
  LABELS concurrency
  TIMEOUT 600)
