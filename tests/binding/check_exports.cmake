# Checks the dynamic symbol table of the plug-in library.
execute_process(COMMAND nm -D --defined-only ${PLUGIN}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
foreach(name ${names})
  if(name MATCHES "^zr" OR name MATCHES "^_Z[0-9]+zr")
    message(FATAL_ERROR "plug-in exports host-named symbol ${name}")
  endif()
endforeach()
foreach(required getPluginName getPluginDescription getAuthor
        getRegistrationOfGenericComponentLoader getHelpFile getGUIScript createPlugin
        _Z7nrerrorPKc _Z6vectorll _Z6matrixllll _Z8c3tensorllllll
        _Z6selectmmPf _Z6svdcmpPPfiiS_S0_ _Z6mrqminPfS_S_iS_PiiPS_S1_S_PFvfS_S_S_iES_
        _Z5four1Pfmi _Z4ran1Pl _Z5spearPfS_mS_S_S_S_S_)
  list(FIND names ${required} found)
  if(found EQUAL -1)
    message(FATAL_ERROR "plug-in does not export ${required}")
  endif()
endforeach()
# Internal symbols of the binding stay inside the library.
foreach(internal _Z12InitZRAccessv _Z4hostv NoConvergenceInSVD)
  list(FIND names ${internal} found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "plug-in exports internal symbol ${internal}")
  endif()
endforeach()
message(STATUS "plug-in exports checked: ${PLUGIN}")
