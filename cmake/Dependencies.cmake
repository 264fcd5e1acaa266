# ONNX Runtime lives in deps/ (tools/setup.sh puts it there).
set(NUVRA_ORT_DIR ${CMAKE_SOURCE_DIR}/deps/onnxruntime CACHE PATH "ONNX Runtime headers and library")
if(NOT EXISTS ${NUVRA_ORT_DIR}/lib/libonnxruntime.so.1)
  message(FATAL_ERROR "ONNX Runtime not found in ${NUVRA_ORT_DIR}: run tools/setup.sh")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${NUVRA_ORT_DIR}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${NUVRA_ORT_DIR}/include)
# Binaries find the library through their RPATH, also once installed.
set(CMAKE_BUILD_RPATH ${NUVRA_ORT_DIR}/lib)
set(CMAKE_INSTALL_RPATH ${NUVRA_ORT_DIR}/lib)

find_package(PkgConfig REQUIRED)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET GLOBAL soxr)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET GLOBAL kissfft-float)
find_package(Threads REQUIRED)

if(NOT NUVRA_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

set(NUVRA_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with onnx and numpy")
