# Runs check_layers.cmake on the planted tree and requires it to fail with
# exactly the planted faults, each named. Run as
#   cmake -DCHECK=<check_layers.cmake> -DPLANTED=<planted tree> -P check_planted.cmake
set(expected
  "4 include\\(s\\) cross a layer the wrong way"
  "numerics/planted.cpp: #include \"estimation/trapfit.h\" \\(numerics may not use estimation\\)"
  "host/inputs/planted.cpp: #include \"host/commands/commands.h\" \\(host/inputs may not use host/commands\\)"
  "plugin/planted.cpp: #include \"host/standin/workspace.h\" \\(plugin may not use host/standin\\)"
  "python/src/planted.cpp: #include \"plugin/run/run_state.h\" \\(python may not use plugin\\)"
  "2 folder\\(s\\) of sources not in the layer table:[ \n]+host/unlisted[ \n]+newpart")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PLANTED} -DMIN_SOURCES=3 -P ${CHECK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the layering check passed the planted tree:\n${all}")
endif()
foreach(line ${expected})
  if(NOT all MATCHES "${line}")
    message(FATAL_ERROR "the layering check did not report \"${line}\":\n${all}")
  endif()
endforeach()
message(STATUS "planted: every planted fault reported")
