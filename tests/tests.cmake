# Unit tests (GoogleTest, linked against the internals) and Lisp-level tests
# (tests/lisp/NAME.lsp run through vorn, compared with NAME.out).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB_RECURSE VORN_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
if(VORN_UNIT_TESTS)
  add_executable(vorn_unit_tests ${VORN_UNIT_TESTS})
  target_link_libraries(vorn_unit_tests PRIVATE vorn_objects GTest::gtest_main dl m pthread ${VORN_ARCH_LIBRARIES})
  target_include_directories(vorn_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(vorn_unit_tests vorn_cli)
  target_compile_definitions(vorn_unit_tests PRIVATE
    VORN_BINARY_DIR="${CMAKE_BINARY_DIR}" VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(vorn_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endif()

# C programs built against the public header only (hosts, native libraries).
file(GLOB VORN_C_HOSTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*_host.c)
foreach(src ${VORN_C_HOSTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE vorn pthread util)
  target_compile_definitions(${name} PRIVATE VORN_CLI_PATH="$<TARGET_FILE:vorn_cli>")
  add_test(NAME c_host.${name} COMMAND ${name})
  set_tests_properties(c_host.${name} PROPERTIES TIMEOUT 600)
endforeach()

file(GLOB VORN_LISP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/lisp/*.lsp)
foreach(src ${VORN_LISP_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME lisp.${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/run_lisp_test.sh $<TARGET_FILE:vorn_cli> ${src})
  set_tests_properties(lisp.${name} PROPERTIES TIMEOUT 600)
endforeach()

file(GLOB VORN_REPL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/repl/*.in)
foreach(src ${VORN_REPL_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME repl.${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/run_lisp_test.sh $<TARGET_FILE:vorn_cli> ${src})
  set_tests_properties(repl.${name} PROPERTIES TIMEOUT 600)
endforeach()
include(${CMAKE_SOURCE_DIR}/tests/ffi/ffi_tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz.cmake)

# Installing: the installed library, header and pkg-config file build a host and a
# native library that work together.
# (Not with the sanitizers: a host built without them cannot load that library.)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Asan")
  add_test(NAME install.pkg_config
    COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install.pkg_config PROPERTIES TIMEOUT 600)
  add_test(NAME install.relocatable
    COMMAND ${CMAKE_SOURCE_DIR}/tests/install/relocatable_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install.relocatable PROPERTIES TIMEOUT 600)
endif()

# The documents: every example in docs/*.md and README.md runs against an install of
# this build (tests/docs/docs_test.sh); the language reference must also name every
# operator and primitive function.
include(${CMAKE_SOURCE_DIR}/tests/docs/docs_tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/cross_target/cross_target.cmake)
