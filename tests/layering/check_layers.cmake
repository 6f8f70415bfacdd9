# Checks that includes follow the layers: each folder of the sources includes
# only its own headers and those of the folders below it. Run as
#   cmake -DSOURCE_DIR=<repo> [-DMIN_SOURCES=N] -P check_layers.cmake
# (fewer than MIN_SOURCES files, default 50, means a wrong SOURCE_DIR).
# It reads every .h and .cpp under the plug-in's and the host's folders and
# fails, listing each offending line, when a file includes a header of a
# folder that its own folder may not use.
#
# The plug-in (plugin/) uses estimation/, curvefiles/, numerics/, common/
# and the host contract api/; it depends on nothing of the host. The host
# uses the plug-in only through api/ and dlopen: no host file includes
# plugin/. Within the host, host/commands/ is the top: nothing else
# includes it. Tests and benchmarks may include anything.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: give -DSOURCE_DIR=<repository>")
endif()

# "<folder>=<folders it may include, its own first>". A host folder not
# listed here (a new concern) may include any host folder but
# host/commands, and common/ and api/.
set(rules
  "numerics=numerics"
  "estimation=estimation numerics"
  "curvefiles=curvefiles numerics"
  "common=common"
  "api=api"
  "plugin=plugin api common estimation curvefiles numerics"
  "host/common=host/common common"
  "host/standin=host/standin host/common api common"
  "host/nifti=host/nifti host/common"
  "host/inputs=host/inputs host/nifti host/standin host/common common"
  "host/analysis=host/analysis host/inputs host/nifti host/standin host/common common estimation numerics"
  "host/answers=host/answers host/inputs host/standin host/common common"
  "host/outputs=host/outputs host/nifti host/standin host/common common"
  "host/report=host/report host/standin host/common common"
  "host/simulation=host/simulation host/report host/inputs host/nifti host/standin host/common common"
  "host/voxelmaps=host/voxelmaps host/analysis host/outputs host/inputs host/nifti host/standin host/common common estimation"
  "host/viewer=host/viewer host/report host/analysis host/outputs host/inputs host/nifti host/standin host/common common estimation"
  "host/session=host/session host/viewer host/voxelmaps host/report host/outputs host/answers host/analysis host/inputs host/nifti host/standin host/common common"
  "host/bids=host/bids host/session host/voxelmaps host/viewer host/report host/outputs host/answers host/analysis host/inputs host/nifti host/standin host/common common"
  "host/design=host/design host/bids host/session host/viewer host/report host/outputs host/answers host/analysis host/inputs host/nifti host/standin host/common common"
  "host/commands=host/commands host/design host/bids host/session host/viewer host/simulation host/report host/outputs host/answers host/analysis host/inputs host/nifti host/standin host/common common api")

set(folders "")
foreach(rule ${rules})
  string(REGEX REPLACE "=.*$" "" folder "${rule}")
  string(REGEX REPLACE "^[^=]*=" "" allowed "${rule}")
  string(REPLACE " " ";" allowed "${allowed}")
  set(allowed_${folder} ${allowed})
  list(APPEND folders ${folder})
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

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/numerics/*.h ${SOURCE_DIR}/numerics/*.cpp
     ${SOURCE_DIR}/estimation/*.h ${SOURCE_DIR}/estimation/*.cpp
     ${SOURCE_DIR}/curvefiles/*.h ${SOURCE_DIR}/curvefiles/*.cpp
     ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/*.cpp
     ${SOURCE_DIR}/api/*.h ${SOURCE_DIR}/api/*.cpp
     ${SOURCE_DIR}/plugin/*.h ${SOURCE_DIR}/plugin/*.cpp
     ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
list(LENGTH sources count)
if(NOT MIN_SOURCES)
  set(MIN_SOURCES 50)
endif()
if(count LESS MIN_SOURCES)
  message(FATAL_ERROR "check_layers.cmake: only ${count} sources under ${SOURCE_DIR}; wrong folder?")
endif()

set(wrong "")
set(checked 0)
foreach(source ${sources})
  layer_of("${source}" from)
  if(from STREQUAL "")
    continue()
  endif()
  if(DEFINED allowed_${from})
    set(allowed ${allowed_${from}})
  elseif(from MATCHES "^host/")
    set(allowed "")
  else()
    list(APPEND wrong "${source}: folder ${from} is not in the layer table")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    layer_of("${included}" to)
    if(to STREQUAL "")
      continue()  # a header of the same folder, named without a path
    endif()
    math(EXPR checked "${checked} + 1")
    if(allowed)
      list(FIND allowed "${to}" at)
      if(at LESS 0)
        list(APPEND wrong "${source}: #include \"${included}\" (${from} may not use ${to})")
      endif()
    elseif(NOT (to MATCHES "^host/" OR to STREQUAL "common" OR to STREQUAL "api") OR to STREQUAL "host/commands")
      list(APPEND wrong "${source}: #include \"${included}\" (${from} may not use ${to})")
    endif()
  endforeach()
endforeach()

if(wrong)
  list(LENGTH wrong n)
  string(REPLACE ";" "\n  " text "${wrong}")
  message(FATAL_ERROR "${n} include(s) cross a layer the wrong way:\n  ${text}")
endif()
message(STATUS "layers: ${checked} includes in ${count} files follow the layers")
