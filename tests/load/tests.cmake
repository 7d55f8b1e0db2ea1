# The load run (see LoadRun.cpp): eight channels recording while remote
# clients hammer the command set, then the connection limit at 999. A 20 s
# run is part of the tests; scripts/load.sh runs the full minute and holds the
# longest tick gap to 250 ms.
add_executable(kestrova_load ${CMAKE_CURRENT_LIST_DIR}/LoadRun.cpp)
target_link_libraries(kestrova_load PRIVATE k_app)
target_include_directories(kestrova_load PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
add_test(NAME load.LoadRun.ShortRun COMMAND kestrova_load --seconds 20)
set_tests_properties(load.LoadRun.ShortRun PROPERTIES LABELS load TIMEOUT 300 RUN_SERIAL TRUE)
