# Benchmarks of host: whole batches through the `bitmorph` program (batch_jobs_bench), a folder
# of document pages filtered N files at once with the module's threads on and off, so that the
# default of -j rests on a measurement.
add_executable(batch_jobs_bench batch_jobs_bench.cpp)
target_include_directories(batch_jobs_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(batch_jobs_bench PRIVATE
  BITMORPH_HOST_PATH="$<TARGET_FILE:bitmorph_host>"
  BITMORPH_SAMPLE_PAGE="${PROJECT_SOURCE_DIR}/samples/page.pbm")
target_link_libraries(batch_jobs_bench PRIVATE bitmorph_image_io benchmark::benchmark)
add_dependencies(batch_jobs_bench bitmorph_host bitmorph)
