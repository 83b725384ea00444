# Tests of plugin. The module tests load the built libbitmorph.so as a host would.
bitmorph_test(image_pins_test SOURCES image_pins_test.cpp LIBS bitmorph_plugin LABELS plugin)
bitmorph_test(request_reading_test SOURCES request_reading_test.cpp LIBS bitmorph_morphology_filter
              LABELS plugin)
# Tests that start threads carry the label "threaded" as well: the TSan pass runs them.
bitmorph_test(iteration_driver_test SOURCES iteration_driver_test.cpp LIBS bitmorph_morphology_filter
              LABELS plugin threaded)

# bitmorph_module_test(<name> [<more labels>...]): a test that dlopens the module.
function(bitmorph_module_test name)
  bitmorph_test(${name} SOURCES ${name}.cpp LIBS bitmorph_settings_tree ${CMAKE_DL_LIBS}
                LABELS plugin ${ARGN})
  target_compile_definitions(${name} PRIVATE
    BITMORPH_MODULE_PATH="$<TARGET_FILE:bitmorph>" BITMORPH_NM="${CMAKE_NM}")
  add_dependencies(${name} bitmorph)
endfunction()

bitmorph_module_test(module_boundary_test)
bitmorph_module_test(supported_formats_test)
bitmorph_module_test(create_filter_settings_test)
bitmorph_module_test(execute_filter_test threaded)
# Replaces the global operator new to count what a run allocates: plain builds only (the
# sanitizers bring allocators of their own).
if(BITMORPH_SANITIZE STREQUAL "")
  bitmorph_test(driver_memory_test SOURCES driver_memory_test.cpp LIBS bitmorph_morphology_filter
                LABELS plugin)
endif()

# Allocation failure at every allocation of the entry points, each in a forked child; replaces
# operator new and interposes pthread_create, so plain builds only.
if(BITMORPH_SANITIZE STREQUAL "")
  bitmorph_module_test(allocation_failure_test)
  set_target_properties(allocation_failure_test PROPERTIES ENABLE_EXPORTS ON)
endif()
