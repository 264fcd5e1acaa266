nuvra_test(passes_kit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kit_test.cpp LIBS nuvra_engine1_passes KIT)
