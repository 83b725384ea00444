# Tests of the operations offered to other filters: plane conversions, pixel helpers,
# processor information.
# tests/morphology.cmake may register the plane conversions already; one registration is enough.
if(NOT TARGET plane_conversions_test)
  bitmorph_test(plane_conversions_test
    SOURCES plane_conversions_test.cpp
    LIBS bitmorph_helpers
    LABELS helpers)
endif()
bitmorph_test(pixel_access_test
  SOURCES pixel_access_test.cpp
  LIBS bitmorph_engine
  LABELS helpers)
bitmorph_test(cpuinfo_test
  SOURCES cpuinfo_test.cpp
  LIBS bitmorph_cpuinfo
  LABELS helpers)
bitmorph_test(image_clip_test
  SOURCES image_clip_test.cpp
  LIBS bitmorph_plugin
  LABELS helpers)
