# One end-to-end script run against the built program: alone (each plays
# into its own PulseAudio daemon and times its sound), skipped (77) where a
# tool it needs is missing.
function(kestrova_e2e_test name script timeout)
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script}
            --kestrova $<TARGET_FILE:kestrova>)
  set_tests_properties(${name} PROPERTIES
    LABELS e2e RUN_SERIAL TRUE
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77)
endfunction()

# The real program, end to end: a scripted radio session played into a
# private PulseAudio daemon, the window driven under Xvfb, a remote client,
# and every recording checked against the script. See tests/e2e/radio_session.py.
kestrova_e2e_test(e2e.RadioSession.Script radio_session.py 300)

# A kill in the middle of a WAV and an MP3 recording, then a restart that
# completes both. See tests/e2e/crash_recovery.py.
kestrova_e2e_test(e2e.CrashRecovery.KillAndRestart crash_recovery.py 120)

# Old recordings deleted at start among files that only look like them, the
# call log's lines and the command run for each finished recording. See
# tests/e2e/storage_session.py.
kestrova_e2e_test(e2e.StorageSession.AgeLogAndCommand storage_session.py 120)

# A remote client that asked to watch sees each recording start and finish,
# one that did not sees nothing. See tests/e2e/watch_events.py.
kestrova_e2e_test(e2e.WatchEvents.Session watch_events.py 120)

# 150 s of sound on three channels: a minute a file, split without a lost
# sample, and tagged WAV and MP3 files. See tests/e2e/file_rotation.py.
kestrova_e2e_test(e2e.FileRotation.MinuteFilesAndTags file_rotation.py 300)

# kestrova --headless, with no display and no Qt platform, records a tone
# burst and loads nothing of a GUI. See tests/e2e/headless_session.py.
kestrova_e2e_test(e2e.HeadlessSession.RecordsWithoutAWidget headless_session.py 120)

# The remote-control port with TLS and a bind address, reached with
# `openssl s_client`; a start with the key missing runs without remote
# control. See tests/e2e/tls_session.py.
kestrova_e2e_test(e2e.TlsSession.OpenSslClient tls_session.py 120)

# Recordings of a real session found again in the call index: --find lists
# exactly the files on disk with their hashes, --verify names a changed one.
# See tests/e2e/recall_session.py.
kestrova_e2e_test(e2e.RecallSession.FindAndVerify recall_session.py 120)

# The web call browser in headless Chromium through Selenium: log in, filter,
# play a call to its end, a new call at the top while the page is open,
# download and export, protect as operator, refused as listener, the audit
# trail, log out. See tests/e2e/web_session.py.
kestrova_e2e_test(e2e.WebSession.Browser web_session.py 240)

# Alarms through real capture: a sink unloaded for 40 s raises and clears
# the device alarm, a channel silent for a minute its silence alarm, both
# seen by a watching client and the alarm command. See
# tests/e2e/alarm_session.py.
kestrova_e2e_test(e2e.AlarmSession.LostDeviceAndSilence alarm_session.py 240)

# A real Prometheus server (Debian's) scraping the metrics listener: the
# target up, one recording series per channel with the right values while a
# tone plays into one sink, promtool's checks of a scrape and of the alert
# rules, and the dashboard's queries. See tests/e2e/prometheus_session.py.
kestrova_e2e_test(e2e.PrometheusSession.Scrape prometheus_session.py 180)

# Devices missing at start picked up once they appear, without a restart,
# and a pulse-plugin PCM whose source is unloaded taken as lost rather than
# left recording another source. See tests/e2e/late_device.py.
kestrova_e2e_test(e2e.LateDevice.AppearsAfterStart late_device.py 120)

# Five minutes of traffic on 16 channels while a sink, the sound server, the
# program itself and a full disk come and go and 50 remote clients log in and
# out; every transmission accounted for, memory and descriptors sampled.
# Mounts a tmpfs, so it runs as root only (skipped otherwise). The same script
# runs for hours by hand. See bench/soak.py.
add_test(NAME e2e.SoakSession.Short
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../bench/soak.py
          --kestrova $<TARGET_FILE:kestrova> --minutes 5 --seed 1)
set_tests_properties(e2e.SoakSession.Short PROPERTIES
  LABELS e2e RUN_SERIAL TRUE
  TIMEOUT 1200
  SKIP_RETURN_CODE 77)
