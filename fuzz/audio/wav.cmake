nuvra_fuzz(wav_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_fuzz.cpp LIBS nuvra_audio SEEDS wav_seeds.py)
