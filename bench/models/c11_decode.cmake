nuvra_benchmark(c11_decode_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_decode_bench.cpp LIBS nuvra_models)
