# Tests of morphology.
bitmorph_test(filter_core_test
  SOURCES filter_core_test.cpp
  LIBS bitmorph_morphology
  LABELS morphology threaded)
# The sweep's row filters (modules/morphology/kernels/row_filters.h) on every path.
bitmorph_test(row_filters_test SOURCES row_filters_test.cpp LIBS bitmorph_morphology
  LABELS morphology)
