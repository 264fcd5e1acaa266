nuvra_fuzz(acoustic_forest_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/forest_fuzz.cpp LIBS nuvra_engine1_acoustic
           SEEDS forest_seeds.py)
