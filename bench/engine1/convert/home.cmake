nuvra_benchmark(convert_home_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_bench.cpp LIBS nuvra_engine1_convert)
