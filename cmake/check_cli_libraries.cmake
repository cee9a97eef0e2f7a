# Fails when the console program loads Qt's Gui or Widgets: ldd lists what the loader would map,
# the libraries' own dependencies included. The window's program is listed too, so a check that
# could no longer see those libraries at all fails instead of passing.
#   cmake -DPROGRAM=velmar-assistant-cli -DWINDOW_PROGRAM=velmar-assistant -P check_cli_libraries.cmake
foreach(_velmar_which PROGRAM WINDOW_PROGRAM)
    execute_process(COMMAND ldd "${${_velmar_which}}" OUTPUT_VARIABLE _velmar_libs
        RESULT_VARIABLE _velmar_result)
    if(NOT _velmar_result EQUAL 0)
        message(FATAL_ERROR "ldd ${${_velmar_which}} failed (${_velmar_result})")
    endif()
    string(REGEX MATCHALL "libQt6(Gui|Widgets|OpenGL)[^ ]*" _velmar_window_libs "${_velmar_libs}")
    set(_velmar_found_${_velmar_which} "${_velmar_window_libs}")
endforeach()
if(NOT _velmar_found_WINDOW_PROGRAM)
    message(FATAL_ERROR "ldd lists no Qt6Gui for the window's program either: the check sees nothing")
endif()
if(_velmar_found_PROGRAM)
    message(FATAL_ERROR "${PROGRAM} loads the window's libraries: ${_velmar_found_PROGRAM}")
endif()
message(STATUS "${PROGRAM} loads no Gui or Widgets")
