# The real program ended by a signal while a modal dialog is open.
foreach(sig TERM INT HUP)
  add_test(NAME gui.MainWindowSignalShutdown.${sig}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/MainWindowSignalShutdown.sh $<TARGET_FILE:kestrova> ${sig})
  set_tests_properties(gui.MainWindowSignalShutdown.${sig} PROPERTIES LABELS gui TIMEOUT 60)
endforeach()

# A second copy in the same working folder leaves it to the first.
add_test(NAME gui.SecondCopy.SameFolder
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/SecondCopy.sh $<TARGET_FILE:kestrova>)
set_tests_properties(gui.SecondCopy.SameFolder PROPERTIES LABELS gui TIMEOUT 60)

# The real program under a stand-in for systemd's notification socket.
add_test(NAME gui.SystemdNotify.ReadyWatchdogStopping
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/systemd_notify.py $<TARGET_FILE:kestrova>)
set_tests_properties(gui.SystemdNotify.ReadyWatchdogStopping PROPERTIES LABELS gui TIMEOUT 60)

# The folders `--workdir` makes are the program's alone.
add_test(NAME gui.WorkDir.MadeForTheProgramAlone
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/WorkDirMode.sh $<TARGET_FILE:kestrova>)
set_tests_properties(gui.WorkDir.MadeForTheProgramAlone PROPERTIES LABELS gui TIMEOUT 60)
