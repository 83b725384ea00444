# Benchmarks of plugin: whole ExecuteFilter runs (10 erosions) through the module's C boundary,
# threads off and on, on five shapes, next to one-core and all-core memcpy of the packed bytes
# and, when bench/morphology.cmake found them, Leptonica's DWA brick and OpenCV's erode with
# iterations = 10.
add_executable(execute_filter_bench execute_filter_bench.cpp)
target_include_directories(execute_filter_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(execute_filter_bench PRIVATE
  BITMORPH_MODULE_PATH="$<TARGET_FILE:bitmorph>")
target_link_libraries(execute_filter_bench PRIVATE
  bitmorph_settings_tree bitmorph_engine benchmark::benchmark ${CMAKE_DL_LIBS})
add_dependencies(execute_filter_bench bitmorph)
if(BITMORPH_HAVE_LEPTONICA)
  target_link_libraries(execute_filter_bench PRIVATE bitmorph::leptonica)
endif()
if(BITMORPH_HAVE_OPENCV)
  target_link_libraries(execute_filter_bench PRIVATE bitmorph::opencv)
endif()
