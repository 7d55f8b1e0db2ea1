# A short run of each fuzz target: scripts/fuzz.sh builds them with clang in a
# build folder of its own, replays the committed seed and regression inputs,
# fuzzes each for 60 s and fails on any finding. The full runs (ten minutes
# each) are  scripts/fuzz.sh  by hand.
add_test(NAME fuzz.Targets.ShortRun
  COMMAND env FUZZ_COVERAGE=0 bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh 60 ${CMAKE_BINARY_DIR}/fuzz-build)
set_tests_properties(fuzz.Targets.ShortRun PROPERTIES LABELS fuzz TIMEOUT 1500 RUN_SERIAL TRUE)
