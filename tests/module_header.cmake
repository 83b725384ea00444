# Tests of the public header include/bitmorph/module.h and of the CMake package that installs
# it: a host written in C against the header, and a project outside this tree that finds the
# installed package and loads the module through it.

# Strict ISO C99 with the project's warnings: the header must hold no C++ and no extension.
add_executable(module_header_c_test module_header_c_test.c)
set_target_properties(module_header_c_test PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(module_header_c_test PRIVATE bitmorph_module_header ${CMAKE_DL_LIBS})
add_dependencies(module_header_c_test bitmorph)
# clang links a C program with only the C part of its static sanitizer runtimes, and the C++
# module it loads needs the C++ part too (UBSan's vptr checks): link as C++ there.
if(NOT BITMORPH_SANITIZE STREQUAL "" AND CMAKE_C_COMPILER_ID MATCHES "Clang")
  set_target_properties(module_header_c_test PROPERTIES LINKER_LANGUAGE CXX)
endif()
add_test(NAME module_header_c COMMAND module_header_c_test $<TARGET_FILE:bitmorph>)
set_tests_properties(module_header_c PROPERTIES LABELS plugin)

# cmake --install, then a project outside this tree built against the installed package
# (tests/package/consumer). A sanitizer build's module needs its runtime in the program that
# loads it, so the consumer gets the same -fsanitize flags.
set(package_test_flags "")
if(BITMORPH_SANITIZE STREQUAL "address")
  set(package_test_flags "-fsanitize=address,undefined")
elseif(BITMORPH_SANITIZE STREQUAL "thread")
  set(package_test_flags "-fsanitize=thread")
endif()
add_test(NAME module_header_package
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/install_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_CURRENT_SOURCE_DIR}/package/consumer ${CMAKE_CXX_COMPILER}
                 ${CMAKE_GENERATOR} "${package_test_flags}")
# Every cmake --install of the build writes its install_manifest.txt.
set_tests_properties(module_header_package PROPERTIES LABELS plugin RESOURCE_LOCK install)
