# Benchmarks of engine: threaded box and block passes against the single kernel call and a
# threaded memcpy, and the engine's own overhead (hand-out, side-buffer copies).
add_executable(engine_bench engine_bench.cpp)
target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(engine_bench PRIVATE bitmorph_engine bitmorph_morphology benchmark::benchmark)
