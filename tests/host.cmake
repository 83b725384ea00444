# Tests of the reference host program and its image readers and writers.
bitmorph_test(host_pbm_io_test SOURCES host_pbm_io_test.cpp LIBS bitmorph_image_io LABELS host)
bitmorph_test(host_png_io_test SOURCES host_png_io_test.cpp LIBS bitmorph_image_io LABELS host)
bitmorph_test(host_tiff_io_test SOURCES host_tiff_io_test.cpp LIBS bitmorph_host_core LABELS host)
bitmorph_test(host_progress_test SOURCES host_progress_test.cpp LIBS bitmorph_host_lib LABELS host)
bitmorph_test(host_manual_test SOURCES host_manual_test.cpp LIBS bitmorph_host_lib LABELS host)
target_compile_definitions(host_manual_test PRIVATE
  BITMORPH_MANUAL_PAGE="${PROJECT_SOURCE_DIR}/host/program/bitmorph.1")
bitmorph_test(host_threshold_test SOURCES host_threshold_test.cpp LIBS bitmorph_host_lib
              LABELS host)

# A module with every entry point and the wrong API version, for the refusal test.
add_library(host_test_wrong_api_module MODULE host/wrong_api_module.cpp)

# The command line end to end: runs the built bitmorph on files. Its runs start the module's
# worker threads, hence "threaded".
bitmorph_test(host_cli_test SOURCES host_cli_test.cpp LIBS bitmorph_host_lib
              LABELS host threaded)
target_compile_definitions(host_cli_test PRIVATE
  BITMORPH_HOST_BINARY="$<TARGET_FILE:bitmorph_host>"
  BITMORPH_MODULE_FILE="$<TARGET_FILE:bitmorph>"
  BITMORPH_WRONG_API_MODULE="$<TARGET_FILE:host_test_wrong_api_module>"
  BITMORPH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(host_cli_test bitmorph_host bitmorph host_test_wrong_api_module)

# cmake --install gives bin/bitmorph and lib/bitmorph/libbitmorph.so, and the installed host
# finds its module without options.
add_test(NAME host_install
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host/install_test.sh ${CMAKE_BINARY_DIR}
                 ${PROJECT_SOURCE_DIR}/samples/page.pbm)
set_tests_properties(host_install PROPERTIES LABELS host RESOURCE_LOCK install)

# The module's own dialog in a real X window: bitmorph --dialog under Xvfb, driven with
# synthetic key presses (xdotool). Skipped where Xvfb or xdotool is missing.
add_test(NAME host_dialog_under_xvfb
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host/dialog_xvfb_test.sh
                 $<TARGET_FILE:bitmorph_host>)
# Qt's X platform keeps allocations until exit that LeakSanitizer would report.
set_tests_properties(host_dialog_under_xvfb PROPERTIES LABELS "host;dialog" SKIP_RETURN_CODE 77
                     ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
