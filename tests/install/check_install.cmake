# Installs the build into a fresh prefix and runs the installed program:
# PREFIX/bin/velmora and PREFIX/lib/libVelmoraMap.so must work together
# (velmora finds the plug-in at ../lib beside itself). Run as
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder to use> -P check_install.cmake
foreach(var BUILD_DIR PREFIX)
  if(NOT ${var})
    message(FATAL_ERROR "check_install.cmake: give -D${var}=...")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()
foreach(file bin/velmora lib/libVelmoraMap.so)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "the install has no ${file}:\n${out}")
  endif()
endforeach()

# The installed program loads the installed plug-in by default...
execute_process(COMMAND ${PREFIX}/bin/velmora info RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Plug-in: +${PREFIX}/bin/\\.\\./lib/libVelmoraMap\\.so")
  message(FATAL_ERROR "velmora info (${rc}) does not use the installed plug-in:\n${out}${err}")
endif()
# ... and maps the demo's study with it.
execute_process(COMMAND ${PREFIX}/bin/velmora demo --out ${PREFIX}/demo
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "All planted onsets, times-to-peak and amplitudes were recovered")
  message(FATAL_ERROR "the installed velmora demo failed (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "install: ${PREFIX}/bin/velmora ran the demo with ${PREFIX}/lib/libVelmoraMap.so")
