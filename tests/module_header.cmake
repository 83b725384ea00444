# Tests of the public header include/bitmorph/module.h and of the CMake package that installs
# it: a host written in C against the header, and a project outside this tree that finds the
# installed package and loads the module through it.

# Strict ISO C99 with the project's warnings: the header must hold no C++ and no extension.
add_executable(module_header_c_test module_header_c_test.c)
set_target_properties(module_header_c_test PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(module_header_c_test PRIVATE bitmorph_module_header ${CMAKE_DL_LIBS})
add_dependencies(module_header_c_test bitmorph)
add_test(NAME module_header_c COMMAND module_header_c_test $<TARGET_FILE:bitmorph>)
set_tests_properties(module_header_c PROPERTIES LABELS plugin)
