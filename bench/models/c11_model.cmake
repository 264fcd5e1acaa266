nuvra_benchmark(c11_model_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_model_bench.cpp LIBS nuvra_models)
add_dependencies(c11_model_bench kit)
