# The comparison of the two targets' outputs (run by test.sh when it has built the
# release configuration of both): its comparator is checked here on its own.
add_test(NAME cross_target.compare COMMAND ${CMAKE_SOURCE_DIR}/tests/cross_target/compare_test.sh)
set_tests_properties(cross_target.compare PROPERTIES TIMEOUT 60)
