# The real program, end to end: a scripted radio session played into a
# private PulseAudio daemon, the window driven under Xvfb, a remote client,
# and every recording checked against the script. See tests/e2e/radio_session.py.
add_test(NAME e2e.RadioSession.Script
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/radio_session.py
          --kestrova $<TARGET_FILE:kestrova>)
set_tests_properties(e2e.RadioSession.Script PROPERTIES
  LABELS e2e RUN_SERIAL TRUE
  TIMEOUT 300
  SKIP_RETURN_CODE 77)

# A kill in the middle of a WAV and an MP3 recording, then a restart that
# completes both. See tests/e2e/crash_recovery.py.
add_test(NAME e2e.CrashRecovery.KillAndRestart
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/crash_recovery.py
          --kestrova $<TARGET_FILE:kestrova>)
set_tests_properties(e2e.CrashRecovery.KillAndRestart PROPERTIES
  LABELS e2e RUN_SERIAL TRUE
  TIMEOUT 120
  SKIP_RETURN_CODE 77)

# Old recordings deleted at start among files that only look like them, the
# call log's lines and the command run for each finished recording. See
# tests/e2e/storage_session.py.
add_test(NAME e2e.StorageSession.AgeLogAndCommand
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/storage_session.py
          --kestrova $<TARGET_FILE:kestrova>)
set_tests_properties(e2e.StorageSession.AgeLogAndCommand PROPERTIES
  LABELS e2e RUN_SERIAL TRUE
  TIMEOUT 120
  SKIP_RETURN_CODE 77)

# A remote client that asked to watch sees each recording start and finish,
# one that did not sees nothing. See tests/e2e/watch_events.py.
add_test(NAME e2e.WatchEvents.Session
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/watch_events.py
          --kestrova $<TARGET_FILE:kestrova>)
set_tests_properties(e2e.WatchEvents.Session PROPERTIES
  LABELS e2e RUN_SERIAL TRUE
  TIMEOUT 120
  SKIP_RETURN_CODE 77)

# 150 s of sound on three channels: a minute a file, split without a lost
# sample, and tagged WAV and MP3 files. See tests/e2e/file_rotation.py.
add_test(NAME e2e.FileRotation.MinuteFilesAndTags
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/file_rotation.py
          --kestrova $<TARGET_FILE:kestrova>)
set_tests_properties(e2e.FileRotation.MinuteFilesAndTags PROPERTIES
  LABELS e2e RUN_SERIAL TRUE
  TIMEOUT 300
  SKIP_RETURN_CODE 77)
