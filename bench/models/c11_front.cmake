nuvra_benchmark(c11_front_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_front_bench.cpp LIBS nuvra_models)
