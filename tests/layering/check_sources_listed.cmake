# Checks that every .cpp file of the sources, tests and benchmarks is named
# in a CMakeLists.txt (sources are listed, not globbed) and that every
# CMakeLists.txt is added by the one above it: a file or folder that nothing
# names would silently not be built. Run as
#   cmake -DSOURCE_DIR=<repo> -P check_sources_listed.cmake
# A file counts as listed when the CMakeLists.txt of its folder or of a
# folder above it contains its path relative to that folder.
cmake_minimum_required(VERSION 3.18)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_sources_listed.cmake: give -DSOURCE_DIR=<repository>")
endif()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/numerics/*.cpp ${SOURCE_DIR}/estimation/*.cpp ${SOURCE_DIR}/curvefiles/*.cpp
     ${SOURCE_DIR}/common/*.cpp ${SOURCE_DIR}/plugin/*.cpp ${SOURCE_DIR}/host/*.cpp ${SOURCE_DIR}/python/*.cpp
     ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/bench/*.cpp)
# The planted tree of the layering check is never built.
list(FILTER sources EXCLUDE REGEX "^tests/layering/planted/")
set(missing "")
foreach(source ${sources})
  set(found FALSE)
  get_filename_component(dir "${source}" DIRECTORY)
  get_filename_component(name "${source}" NAME)
  set(relative "${name}")
  while(TRUE)
    if(EXISTS ${SOURCE_DIR}/${dir}/CMakeLists.txt)
      file(READ ${SOURCE_DIR}/${dir}/CMakeLists.txt text)
      string(FIND "${text}" "${relative}" at)
      if(at GREATER_EQUAL 0)
        set(found TRUE)
        break()
      endif()
    endif()
    if(dir STREQUAL "")
      break()
    endif()
    get_filename_component(last "${dir}" NAME)
    get_filename_component(dir "${dir}" DIRECTORY)
    set(relative "${last}/${relative}")
  endwhile()
  if(NOT found)
    list(APPEND missing "${source}")
  endif()
endforeach()
# Every CMakeLists.txt below the root is added by the nearest folder above it
# that has one (a folder that nobody adds builds and tests nothing).
file(GLOB_RECURSE lists RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*/CMakeLists.txt)
list(FILTER lists EXCLUDE REGEX "^(build[^/]*|tests/layering/planted)/")
foreach(list_file ${lists})
  get_filename_component(dir "${list_file}" DIRECTORY)
  get_filename_component(name "${dir}" NAME)
  get_filename_component(parent "${dir}" DIRECTORY)
  set(relative "${name}")
  while(NOT EXISTS ${SOURCE_DIR}/${parent}/CMakeLists.txt AND NOT parent STREQUAL "")
    get_filename_component(last "${parent}" NAME)
    get_filename_component(parent "${parent}" DIRECTORY)
    set(relative "${last}/${relative}")
  endwhile()
  file(READ ${SOURCE_DIR}/${parent}/CMakeLists.txt text)
  string(FIND "${text}" "add_subdirectory(${relative})" at)
  if(at LESS 0)
    list(APPEND missing "${list_file} (no add_subdirectory(${relative}) above it)")
  endif()
endforeach()

if(missing)
  string(REPLACE ";" "\n  " text "${missing}")
  message(FATAL_ERROR "sources or folders that no CMakeLists.txt names (add them to a list):\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "sources: all ${count} .cpp files are listed")
