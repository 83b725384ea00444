# Tests of morphology.
bitmorph_test(filter_core_test
  SOURCES filter_core_test.cpp
  LIBS bitmorph_morphology
  LABELS morphology threaded)
