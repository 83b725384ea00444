# Tests of the operations offered to other filters: plane conversions, pixel helpers,
# processor information.
bitmorph_test(plane_conversions_test
  SOURCES plane_conversions_test.cpp
  LIBS bitmorph_morphology
  LABELS helpers)
bitmorph_test(pixel_access_test
  SOURCES pixel_access_test.cpp
  LIBS bitmorph_engine
  LABELS helpers)
bitmorph_test(cpuinfo_test
  SOURCES cpuinfo_test.cpp
  LIBS bitmorph_cpuinfo
  LABELS helpers)
