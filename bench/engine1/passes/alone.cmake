nuvra_benchmark(passes_alone_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/alone_bench.cpp LIBS nuvra_engine1_passes)
add_dependencies(passes_alone_bench kit)
