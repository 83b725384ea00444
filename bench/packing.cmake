# Benchmarks of the Python package's conversions: pack_rows / unpack_rows on one thread and with
# the automatic thread count, each kernel on one thread, next to one-core and all-core memcpy of
# the byte-per-pixel image.
add_executable(packing_bench packing_bench.cpp)
target_include_directories(packing_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(packing_bench PRIVATE
  bitmorph_py_packing bitmorph_threads benchmark::benchmark)
