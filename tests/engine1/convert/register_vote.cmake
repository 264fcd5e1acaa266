nuvra_test(convert_register_vote_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/register_vote_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_votes)
