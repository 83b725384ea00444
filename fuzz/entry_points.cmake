# Fuzz targets of the module's entry points on arbitrary request blocks (the C functions of
# modules/morphology/filter/entry_points.cpp, linked in directly).
bitmorph_fuzzer(create_filter_settings_fuzz
  SOURCE create_filter_settings_fuzz.cpp ${PROJECT_SOURCE_DIR}/modules/morphology/filter/entry_points.cpp
  LIBS bitmorph_morphology_filter)
bitmorph_fuzzer(execute_filter_fuzz
  SOURCE execute_filter_fuzz.cpp ${PROJECT_SOURCE_DIR}/modules/morphology/filter/entry_points.cpp
  LIBS bitmorph_morphology_filter)
# The run's request read straight from the block against the tree reader (no entry point called).
bitmorph_fuzzer(run_request_fuzz SOURCE run_request_fuzz.cpp LIBS bitmorph_morphology_filter)
