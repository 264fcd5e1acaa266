nuvra_benchmark(convert_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp LIBS nuvra_engine1_convert)
add_dependencies(convert_bench kit)
