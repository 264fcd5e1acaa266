# The viewer program's test: runs the built nuvra-notes on files written by saveAnalysis.
if(TARGET nuvra-notes)
  nuvra_test(nuvra_notes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuvra_notes_test.cpp
             LIBS nuvra_pipeline nuvra_models)
  target_compile_definitions(nuvra_notes_test PRIVATE NUVRA_NOTES_BIN="$<TARGET_FILE:nuvra-notes>")
  add_dependencies(nuvra_notes_test nuvra-notes)
endif()
