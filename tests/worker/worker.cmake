nuvra_test(worker_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/progress_test.cpp LIBS nuvra_worker_shell)
nuvra_test(worker_shell_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp LIBS nuvra_worker_shell)

# End-to-end: the built worker run as a host runs it.
add_library(nuvra_test_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_include_directories(nuvra_test_process PUBLIC ${CMAKE_SOURCE_DIR})
file(GLOB worker_e2e_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/e2e_*_test.cpp)
nuvra_test(worker_e2e_test SOURCES ${worker_e2e_sources} ${CMAKE_CURRENT_LIST_DIR}/e2e_support.cpp
           LIBS nuvra_test_process nuvra_pipeline nuvra_audio KIT)
target_compile_definitions(worker_e2e_test PRIVATE NUVRA_WORKER="$<TARGET_FILE:nuvra-worker>")
add_dependencies(worker_e2e_test nuvra-worker)
