# Reads the selectors.bin that the heads fixtures write.
nuvra_test(acoustic_selectors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectors_test.cpp
           LIBS nuvra_engine1_acoustic FIXTURES acoustic_heads)
