# Real capture through a private PulseAudio daemon; see pulse_capture_test.sh.
add_executable(capture_pulse_probe ${CMAKE_CURRENT_LIST_DIR}/e2e/PulseCaptureProbe.cpp)
target_link_libraries(capture_pulse_probe PRIVATE k_capture)
add_test(NAME capture.PulseCapture.TwoSinks
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pulse_capture_test.sh $<TARGET_FILE:capture_pulse_probe>)
set_tests_properties(capture.PulseCapture.TwoSinks PROPERTIES
  LABELS capture RUN_SERIAL TRUE
  TIMEOUT 60
  SKIP_RETURN_CODE 77)

# The PulseAudio layer against a private daemon without any ALSA PCM of its
# own: the catalogue on the command line, two channels recording two sinks'
# monitors in the real program, streams that fail when their source or the
# daemon goes (and the PortAudio layer's when the daemon goes), and a
# channel whose source goes away and comes back, and a source that comes
# and goes while the layer is connected. See
# pulse_layer_test.py.
add_executable(pulse_layer_probe ${CMAKE_CURRENT_LIST_DIR}/e2e/PulseLayerProbe.cpp)
target_link_libraries(pulse_layer_probe PRIVATE k_capture)
foreach(part IN ITEMS ListDevices:list TwoSourcesTwoChannels:record StreamFailed:fail
                      PortAudioStreamFailed:fail-alsa LostSourceComesBack:lose
                      SourceLoadedWhileConnected:new)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 name)
  list(GET part 1 arg)
  add_test(NAME capture.PulseLayer.${name}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/pulse_layer_test.py
            --kestrova $<TARGET_FILE:kestrova> --probe $<TARGET_FILE:pulse_layer_probe> --part ${arg})
  set_tests_properties(capture.PulseLayer.${name} PROPERTIES
    LABELS capture RUN_SERIAL TRUE
    TIMEOUT 120
    SKIP_RETURN_CODE 77)
endforeach()
