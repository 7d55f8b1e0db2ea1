# Picture taker for the settings dialogs; scripts/dialog_screenshots.sh runs it
# under Xvfb. Built with everything else so that it keeps compiling.
add_executable(dialog_shots ${CMAKE_CURRENT_LIST_DIR}/shots/DialogShots.cpp)
target_link_libraries(dialog_shots PRIVATE kestrova_core)
