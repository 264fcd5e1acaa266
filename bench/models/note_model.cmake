nuvra_benchmark(note_model_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_model_bench.cpp LIBS nuvra_models)
if(TARGET note_model_bench)
  add_dependencies(note_model_bench kit)
endif()
