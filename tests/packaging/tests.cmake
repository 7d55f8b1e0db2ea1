# What `cmake --install` and `cpack -G DEB` make of the build.
add_test(NAME packaging.Install.DestDir
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
add_test(NAME packaging.Deb.BuildAndRun
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/deb_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(packaging.Install.DestDir packaging.Deb.BuildAndRun PROPERTIES
  LABELS packaging TIMEOUT 300 RUN_SERIAL TRUE)

# The system unit's exposure by `systemd-analyze security --offline`.
add_test(NAME packaging.Units.SecurityExposure
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/unit_security_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(packaging.Units.SecurityExposure PROPERTIES
  LABELS packaging TIMEOUT 60 SKIP_RETURN_CODE 77)

# The program records under the system unit's confinement, approximated
# without systemd (tests/packaging/confined.py).
add_test(NAME packaging.Units.ConfinedHeadlessSession
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/confined_session.sh $<TARGET_FILE:kestrova>)
set_tests_properties(packaging.Units.ConfinedHeadlessSession PROPERTIES
  LABELS packaging TIMEOUT 180 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# The example alert rules: valid, and each fires when it should and only
# then (promtool's unit tests on made-up series).
add_test(NAME packaging.Alerts.PromtoolRuleTests
  COMMAND bash -c "command -v promtool > /dev/null || exit 77; promtool check rules \"$1\" && promtool test rules \"$2\""
          _ ${CMAKE_SOURCE_DIR}/packaging/kestrova-alerts.yml ${CMAKE_CURRENT_LIST_DIR}/alerts_test.yml)
set_tests_properties(packaging.Alerts.PromtoolRuleTests PROPERTIES LABELS packaging TIMEOUT 60 SKIP_RETURN_CODE 77)
