# Compiler flags shared by every target.
#
# Results must be bit-identical to plain single-precision arithmetic, so
# floating-point contraction (fused multiply-add) is always off and no option
# that relaxes IEEE semantics is ever added. The shipped build targets generic
# x86-64; vector code paths select themselves at run time.
add_compile_options(-Wall -Wextra -ffp-contract=off)

# Fuzz builds (clang): every library is instrumented for libFuzzer's
# coverage and built with the sanitizers; the fuzz programs themselves link
# -fsanitize=fuzzer (tests/fuzz).
if(VELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(VELMORA_SANITIZE ON)
endif()

if(VELMORA_TSAN)
  if(VELMORA_SANITIZE)
    message(FATAL_ERROR "VELMORA_TSAN and VELMORA_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# An object library of the plug-in's code: the given sources (relative to
# the calling folder), compiled with hidden visibility, so that the plug-in
# exports only what its headers mark VELMORA_API.
function(velmora_object_library NAME)
  add_library(${NAME} OBJECT ${ARGN})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  set_target_properties(${NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
endfunction()
