# What `cmake --install` and `cpack -G DEB` make of the build.
add_test(NAME packaging.Install.DestDir
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
add_test(NAME packaging.Deb.BuildAndRun
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/deb_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(packaging.Install.DestDir packaging.Deb.BuildAndRun PROPERTIES
  LABELS packaging TIMEOUT 300 RUN_SERIAL TRUE)
