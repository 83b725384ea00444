# Tests of the Python package's native parts that build without Python: the conversions between
# byte-per-pixel images and packed rows. Several cases start threads, hence "threaded".
bitmorph_test(python_packing_test SOURCES python_packing_test.cpp LIBS bitmorph_py_packing
  LABELS python threaded)
