nuvra_fuzz(analysis_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_file_fuzz.cpp LIBS nuvra_pipeline
           SEEDS analysis_file_seeds.py)
