# Tests of dialog: the settings dialog and the message box (Qt 6 Widgets).
find_package(Qt6 REQUIRED COMPONENTS Test)

# bitmorph_qt_test(<name> SOURCES ... LIBS ... [LABELS ...]): like bitmorph_test, with the
# offscreen platform set for every case, so no display is needed. One label only: a second
# would reach gtest_discover_tests as a property name.
function(bitmorph_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

bitmorph_qt_test(settings_form_test SOURCES settings_form_test.cpp LIBS bitmorph_morphology_filter
  LABELS dialog)
target_compile_definitions(settings_form_test PRIVATE
  BITMORPH_PICTURE_PATH="${CMAKE_CURRENT_BINARY_DIR}/settings-dialog.png")

bitmorph_qt_test(dialog_test SOURCES dialog_test.cpp LIBS bitmorph_morphology_filter LABELS dialog)
bitmorph_qt_test(dialog_thread_test SOURCES dialog_thread_test.cpp LIBS bitmorph_morphology_filter
  LABELS threaded)

# A program run in child processes with an environment of the test's choosing: without a
# display (no QApplication may exist), and in a real X window under Xvfb.
add_executable(dialog_display_child dialog_display_child.cpp)
target_link_libraries(dialog_display_child PRIVATE bitmorph_morphology_filter Qt6::Test)
target_include_directories(dialog_display_child PRIVATE ${PROJECT_SOURCE_DIR})
bitmorph_test(dialog_display_test SOURCES dialog_display_test.cpp LIBS bitmorph_base
  LABELS dialog)
add_dependencies(dialog_display_test dialog_display_child)
target_compile_definitions(dialog_display_test PRIVATE
  BITMORPH_DISPLAY_CHILD="$<TARGET_FILE:dialog_display_child>")
