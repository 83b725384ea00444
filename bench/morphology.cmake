# Benchmarks of morphology: one pass of the kernel against the per-pixel reference, memcpy of the
# same bytes, and (when installed) Leptonica's DWA brick and OpenCV's erode/dilate.
#
# The peers are optional and benchmark-only. This file defines, for the benchmarks that follow
# it (bench/plugin.cmake among them):
#   BITMORPH_HAVE_LEPTONICA, bitmorph::leptonica  - Leptonica (pkg-config "lept")
#   BITMORPH_HAVE_OPENCV,    bitmorph::opencv     - OpenCV core + imgproc
# Link the target and test the variable; the compile definitions BITMORPH_HAVE_LEPTONICA=1 and
# BITMORPH_HAVE_OPENCV=1 come with the targets.
set(BITMORPH_HAVE_LEPTONICA OFF)
set(BITMORPH_HAVE_OPENCV OFF)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(BITMORPH_LEPT QUIET IMPORTED_TARGET lept)
  if(BITMORPH_LEPT_FOUND AND NOT TARGET bitmorph::leptonica)
    add_library(bitmorph::leptonica INTERFACE IMPORTED)
    target_link_libraries(bitmorph::leptonica INTERFACE PkgConfig::BITMORPH_LEPT)
    target_compile_definitions(bitmorph::leptonica INTERFACE BITMORPH_HAVE_LEPTONICA=1)
  endif()
endif()
if(TARGET bitmorph::leptonica)
  set(BITMORPH_HAVE_LEPTONICA ON)
endif()

find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND AND NOT TARGET bitmorph::opencv)
  add_library(bitmorph::opencv INTERFACE IMPORTED)
  target_include_directories(bitmorph::opencv INTERFACE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(bitmorph::opencv INTERFACE ${OpenCV_LIBS})
  target_compile_definitions(bitmorph::opencv INTERFACE BITMORPH_HAVE_OPENCV=1)
endif()
if(TARGET bitmorph::opencv)
  set(BITMORPH_HAVE_OPENCV ON)
endif()
message(STATUS "bench peers: Leptonica ${BITMORPH_HAVE_LEPTONICA}, OpenCV ${BITMORPH_HAVE_OPENCV}")

add_executable(filter_core_bench filter_core_bench.cpp)
target_include_directories(filter_core_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(filter_core_bench PRIVATE bitmorph_morphology benchmark::benchmark)
if(BITMORPH_HAVE_LEPTONICA)
  target_link_libraries(filter_core_bench PRIVATE bitmorph::leptonica)
endif()
if(BITMORPH_HAVE_OPENCV)
  target_link_libraries(filter_core_bench PRIVATE bitmorph::opencv)
endif()

# The structuring-element kernels (modules/morphology/kernels/element_*.h) beside memcpy and
# today's 3 x 3 pass.
add_executable(element_bench element_bench.cpp)
target_include_directories(element_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(element_bench PRIVATE bitmorph_morphology benchmark::benchmark)
