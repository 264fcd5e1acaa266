nuvra_fuzz(passes_interval_norm_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/interval_norm_fuzz.cpp
           LIBS nuvra_engine1_passes SEEDS interval_norm_seeds.py)
