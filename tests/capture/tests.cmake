# Real capture through a private PulseAudio daemon; see pulse_capture_test.sh.
add_executable(capture_pulse_probe ${CMAKE_CURRENT_LIST_DIR}/e2e/PulseCaptureProbe.cpp)
target_link_libraries(capture_pulse_probe PRIVATE k_capture)
add_test(NAME capture.PulseCapture.TwoSinks
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pulse_capture_test.sh $<TARGET_FILE:capture_pulse_probe>)
set_tests_properties(capture.PulseCapture.TwoSinks PROPERTIES
  LABELS capture RUN_SERIAL TRUE
  TIMEOUT 60
  SKIP_RETURN_CODE 77)
