nuvra_benchmark(passes_driver_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_bench.cpp LIBS nuvra_engine1_passes)
add_dependencies(passes_driver_bench kit)
