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

# One ExecuteFilter run as a C++ host makes it (module_run_bench), the peer of the Python
# package's calls in bench/python_bench.py, which runs it on the same image.
add_executable(module_run_bench module_run_bench.cpp)
target_include_directories(module_run_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(module_run_bench PRIVATE BITMORPH_MODULE_PATH="$<TARGET_FILE:bitmorph>")
target_link_libraries(module_run_bench PRIVATE bitmorph_host_core benchmark::benchmark)
add_dependencies(module_run_bench bitmorph)
