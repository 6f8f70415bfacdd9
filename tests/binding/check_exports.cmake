# Checks the dynamic symbol table of the plug-in library: exactly the seven
# entry points and the public function set are exported (one or more
# overloads per name), and nothing else — in particular no symbol named like
# a host function (a host's own export would interpose it), nothing of the
# binding, and no template instantiation of the standard library.
execute_process(COMMAND nm -DC --defined-only ${PLUGIN}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line ${lines})
  # "<address> <type> <name>(<parameters>)"
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "\\(.*$" "" name "${name}")
  list(APPEND names "${name}")
endforeach()
list(REMOVE_DUPLICATES names)

set(expected
  F_to_p
  ReadFloatVectorFromTxt
  WriteSig2Dat
  avevar
  avevarpos
  betacf
  betai
  bl_trapfit
  bl_trapfit_ext
  bubbleSort
  c3tensor
  convert_matrix
  copy_matrix
  covsrt
  crank
  createPlugin
  cvector
  diagmatrix_matrix_mult
  dmatrix
  dvector
  eigsrt
  erfcc
  f3tensor
  fast_matrix_matrix_mult
  fgauss
  findlats
  fit
  four1
  fourn
  fpoly
  free_c3tensor
  free_convert_matrix
  free_cvector
  free_dmatrix
  free_dvector
  free_f3tensor
  free_imatrix
  free_ivector
  free_lvector
  free_matrix
  free_submatrix
  free_vector
  gammln
  gammq
  gasdev
  gaussj
  gcf
  getAuthor
  getGUIScript
  getHelpFile
  getInverseMatrixUsingSVD
  getPluginDescription
  getPluginName
  getRegistrationOfGenericComponentLoader
  gser
  hpsort
  imatrix
  interp
  ivector
  jacobi
  kstwo
  linspace
  lvector
  matrix
  matrix_matrix_mult
  matrix_transpose
  matrix_vector_mult
  mrqcof
  mrqmin
  nrerror
  p_to_F
  p_to_r
  p_to_t
  p_to_z
  pearsn
  pearsn_inc
  pearsn_prob
  pearsnpos
  polint
  probks
  pythag
  r_to_p
  ran1
  realft
  regr_inc
  rlft3
  select
  select_ushort
  sort
  sort2
  spear
  spline
  splint
  submatrix
  svbksb
  svdcmp
  svdfit
  svdvar
  t_to_p
  transposematrix_matrix_mult
  ttest
  tutest
  vector
  vector_vector_mult
)

foreach(name ${names})
  if(name MATCHES "^zr")
    message(FATAL_ERROR "plug-in exports host-named symbol ${name}")
  endif()
  list(FIND expected "${name}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "plug-in exports unexpected symbol ${name}")
  endif()
endforeach()
foreach(name ${expected})
  list(FIND names "${name}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "plug-in does not export ${name}")
  endif()
endforeach()
message(STATUS "plug-in exports checked: ${PLUGIN}")
