# Checks that includes follow the layers: each folder of the sources includes
# only its own headers and those of the folders below it. Run as
#   cmake -DSOURCE_DIR=<repo> [-DMIN_SOURCES=N] -P check_layers.cmake
# (fewer than MIN_SOURCES files, default 50, means a wrong SOURCE_DIR).
# It reads every .h and .cpp under the folders of the sources (those in the
# table below and every folder the top CMakeLists.txt adds, tests and
# benchmarks aside) and fails, listing each offending line, when a file
# includes a header of a folder that its own folder may not use, and for
# each file of a folder that the table does not name.
#
# The plug-in (plugin/) uses estimation/, curvefiles/, numerics/, common/
# and the host contract api/; it depends on nothing of the host. The host
# uses the plug-in only through api/ and dlopen: no host file includes
# plugin/. Within the host, host/commands/ is the top: nothing else
# includes it. The Python module (python/) stands beside the commands: it
# uses the host's folders, common/, estimation/ and api/, and nothing of the
# plug-in. Tests and benchmarks may include anything.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: give -DSOURCE_DIR=<repository>")
endif()

# "<folder>=<folders it may include, its own first>", top to bottom: a
# folder uses only folders listed below it (checked here), so the table is
# also the order of the layers. Every folder of the sources has a rule; a
# new one (a new concern) is refused until it is given its place here.
set(rules
  "python=python host/design host/bids host/session host/simulation host/viewer host/voxelmaps host/report host/answers host/analysis host/outputs host/inputs host/nifti host/standin host/common common estimation api"
  "host/commands=host/commands host/design host/bids host/session host/simulation host/viewer host/report host/answers host/analysis host/outputs host/inputs host/nifti host/standin host/common common api"
  "host/design=host/design host/bids host/session host/viewer host/report host/answers host/analysis host/outputs host/inputs host/nifti host/standin host/common common"
  "host/bids=host/bids host/session host/viewer host/voxelmaps host/report host/answers host/analysis host/outputs host/inputs host/nifti host/standin host/common common"
  "host/session=host/session host/viewer host/voxelmaps host/report host/answers host/analysis host/outputs host/inputs host/nifti host/standin host/common common"
  "host/simulation=host/simulation host/report host/inputs host/nifti host/standin host/common common"
  "host/viewer=host/viewer host/report host/analysis host/outputs host/inputs host/nifti host/standin host/common common estimation"
  "host/voxelmaps=host/voxelmaps host/analysis host/outputs host/inputs host/nifti host/standin host/common common estimation"
  "host/report=host/report host/standin host/common common"
  "host/answers=host/answers host/inputs host/standin host/common common"
  "host/analysis=host/analysis host/inputs host/nifti host/standin host/common common estimation numerics"
  "host/outputs=host/outputs host/nifti host/standin host/common common"
  "host/inputs=host/inputs host/nifti host/standin host/common common"
  "host/nifti=host/nifti host/common"
  "host/standin=host/standin host/common api common"
  "host/common=host/common common"
  "plugin=plugin api common estimation curvefiles numerics"
  "estimation=estimation numerics"
  "curvefiles=curvefiles numerics"
  "numerics=numerics"
  "common=common"
  "api=api")

set(folders "")
foreach(rule ${rules})
  string(REGEX REPLACE "=.*$" "" folder "${rule}")
  string(REGEX REPLACE "^[^=]*=" "" allowed "${rule}")
  string(REPLACE " " ";" allowed "${allowed}")
  set(allowed_${folder} ${allowed})
  list(APPEND folders ${folder})
endforeach()
# The table runs top to bottom: each folder may use only itself and the
# folders after it (no cycle, and the order is the one the README gives).
foreach(folder ${folders})
  list(FIND folders ${folder} own)
  foreach(used ${allowed_${folder}})
    list(FIND folders ${used} at)
    if(at LESS own OR (at EQUAL own AND NOT used STREQUAL folder))
      message(FATAL_ERROR "check_layers.cmake: ${folder} may use ${used}, which is not below it in the table")
    endif()
  endforeach()
endforeach()

# The folder (layer) of a path relative to the repository: "host/<name>" for
# the host's folders, else the first path segment.
function(layer_of path out)
  if(path MATCHES "^host/([^/]+)/")
    set(${out} "host/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The top folders of the sources: the table's and every folder the top
# CMakeLists.txt adds (so that a new one cannot go unchecked), but the tests
# and benchmarks.
set(tops "")
foreach(folder ${folders})
  string(REGEX REPLACE "/.*$" "" top "${folder}")
  list(APPEND tops ${top})
endforeach()
if(EXISTS ${SOURCE_DIR}/CMakeLists.txt)
  file(STRINGS ${SOURCE_DIR}/CMakeLists.txt added REGEX "^[ \t]*add_subdirectory[ \t]*\\(")
  foreach(line ${added})
    string(REGEX REPLACE "^[ \t]*add_subdirectory[ \t]*\\([ \t]*([^ \t)]+).*$" "\\1" top "${line}")
    list(APPEND tops ${top})
  endforeach()
endif()
list(REMOVE_DUPLICATES tops)
list(REMOVE_ITEM tops tests bench)
set(patterns "")
foreach(top ${tops})
  list(APPEND patterns ${SOURCE_DIR}/${top}/*.h ${SOURCE_DIR}/${top}/*.cpp)
endforeach()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${patterns})
list(SORT sources)
list(LENGTH sources count)
if(NOT MIN_SOURCES)
  set(MIN_SOURCES 50)
endif()
if(count LESS MIN_SOURCES)
  message(FATAL_ERROR "check_layers.cmake: only ${count} sources under ${SOURCE_DIR}; wrong folder?")
endif()

set(wrong "")
set(unknown "")
set(checked 0)
foreach(source ${sources})
  layer_of("${source}" from)
  if(NOT DEFINED allowed_${from})
    list(APPEND unknown "${from}")
    continue()
  endif()
  set(allowed ${allowed_${from}})
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    layer_of("${included}" to)
    if(to STREQUAL "")
      continue()  # a header of the same folder, named without a path
    endif()
    math(EXPR checked "${checked} + 1")
    list(FIND allowed "${to}" at)
    if(at LESS 0)
      list(APPEND wrong "${source}: #include \"${included}\" (${from} may not use ${to})")
    endif()
  endforeach()
endforeach()

set(report "")
if(wrong)
  list(LENGTH wrong n)
  string(REPLACE ";" "\n  " text "${wrong}")
  string(APPEND report "${n} include(s) cross a layer the wrong way:\n  ${text}\n")
endif()
if(unknown)
  list(REMOVE_DUPLICATES unknown)
  list(LENGTH unknown n)
  string(REPLACE ";" "\n  " text "${unknown}")
  string(APPEND report "${n} folder(s) of sources not in the layer table:\n  ${text}\n")
endif()
if(report)
  message(FATAL_ERROR "${report}")
endif()
message(STATUS "layers: ${checked} includes in ${count} files follow the layers")
