# Tests of morphology.
bitmorph_test(filter_core_test
  SOURCES filter_core_test.cpp
  LIBS bitmorph_morphology
  LABELS morphology threaded)
# Progress reporting (engine/progress.h), through which the kernel reports its rows.
bitmorph_test(progress_test
  SOURCES progress_test.cpp
  LIBS bitmorph_engine
  LABELS engine threaded)
