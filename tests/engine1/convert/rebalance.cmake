nuvra_test(convert_rebalance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebalance_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_votes)
