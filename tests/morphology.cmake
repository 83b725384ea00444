# Tests of morphology.
bitmorph_test(filter_core_test
  SOURCES filter_core_test.cpp
  LIBS bitmorph_morphology
  LABELS threaded)
# Progress reporting lives in engine/, next to the kernel that reports through it.
bitmorph_test(progress_test
  SOURCES progress_test.cpp
  LIBS bitmorph_engine
  LABELS threaded)
