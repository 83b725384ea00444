# Tests of engine: the partition (no threads), the worker pool and the block and box passes.
bitmorph_test(partition_test SOURCES partition_test.cpp LIBS bitmorph_engine LABELS engine)
bitmorph_test(workers_test SOURCES workers_test.cpp LIBS bitmorph_engine LABELS engine threaded)
bitmorph_test(execute_test SOURCES execute_test.cpp LIBS bitmorph_engine bitmorph_morphology
  LABELS engine threaded)
bitmorph_test(team_test SOURCES team_test.cpp LIBS bitmorph_engine LABELS engine threaded)
