# Fuzz targets of the module's entry points on arbitrary request blocks (the C functions of
# modules/morphology/filter/entry_points.cpp, linked in directly).
bitmorph_fuzzer(create_filter_settings_fuzz
  SOURCE create_filter_settings_fuzz.cpp ${PROJECT_SOURCE_DIR}/modules/morphology/filter/entry_points.cpp
  LIBS bitmorph_morphology_filter)
bitmorph_fuzzer(execute_filter_fuzz
  SOURCE execute_filter_fuzz.cpp ${PROJECT_SOURCE_DIR}/modules/morphology/filter/entry_points.cpp
  LIBS bitmorph_morphology_filter)
