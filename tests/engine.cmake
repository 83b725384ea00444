# Tests of engine.
bitmorph_test(partition_test SOURCES partition_test.cpp LIBS bitmorph_engine)
bitmorph_test(execute_test SOURCES execute_test.cpp LIBS bitmorph_engine bitmorph_morphology
  LABELS threaded)
bitmorph_test(workers_test SOURCES workers_test.cpp LIBS bitmorph_engine LABELS threaded)
