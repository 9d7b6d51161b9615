# The evaluator fuzz run: tests/fuzz/vorn_fuzz mutates the Lisp-level tests, the loop
# transcripts and the seeds of tests/fuzz/seeds, and runs every mutant through the file
# runner, the loop and eval_string (tests/fuzz/fuzz_eval_host). Bounded in the suite;
# VORN_FUZZ_SECONDS and VORN_FUZZ_SEED set a longer or another run.
add_executable(vorn_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/vorn_fuzz.cpp)
target_link_libraries(vorn_fuzz PRIVATE pthread)
# std::regex trips a false uninitialised-use warning at -O1.
target_compile_options(vorn_fuzz PRIVATE -Wno-maybe-uninitialized)
add_executable(fuzz_eval_host ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_eval_host.c)
target_link_libraries(fuzz_eval_host PRIVATE vorn)

if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(VORN_FUZZ_ARGS --seconds 20 --timeout 20 --sanitized)
else()
  set(VORN_FUZZ_ARGS --seconds 60 --timeout 5)
endif()
add_test(NAME fuzz.evaluator
  COMMAND vorn_fuzz --vorn $<TARGET_FILE:vorn_cli> --host $<TARGET_FILE:fuzz_eval_host>
          ${VORN_FUZZ_ARGS} --jobs 2 --known ${CMAKE_SOURCE_DIR}/tests/fuzz/known_faults.txt
          --out ${CMAKE_BINARY_DIR}/fuzz-faults
          ${CMAKE_SOURCE_DIR}/tests/lisp ${CMAKE_SOURCE_DIR}/tests/repl ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds)
# A long run on demand (VORN_FUZZ_SECONDS) may take up to two hours through ctest.
set_tests_properties(fuzz.evaluator PROPERTIES TIMEOUT 7200)

# The driver itself: it must tell each kind of fault and shrink its input.
add_test(NAME fuzz.driver COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/driver_test.sh $<TARGET_FILE:vorn_fuzz>)
set_tests_properties(fuzz.driver PROPERTIES TIMEOUT 300)
