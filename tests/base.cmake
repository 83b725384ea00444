# Tests of base: progress reporting, through which a kernel accounts its rows.
bitmorph_test(progress_test SOURCES progress_test.cpp LIBS bitmorph_base Threads::Threads
  LABELS base threaded)
