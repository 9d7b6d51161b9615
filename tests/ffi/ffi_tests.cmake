# The foreign-interface tests' own native library (procedures of 0 to 20 parameters, every
# parameter class, and the misbehaving ones), built for the target being built against the
# public header like any native library; it uses the target's libm like any other.
# It lands beside libvorn.so, so Lisp tests name both plainly and find them through
# LD_LIBRARY_PATH; the unit tests get its full path.
add_library(vorn_ffi_test SHARED ${CMAKE_SOURCE_DIR}/tests/ffi/testlib.c)
target_include_directories(vorn_ffi_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(vorn_ffi_test PRIVATE -fvisibility=hidden)
target_link_libraries(vorn_ffi_test PRIVATE m)
set_target_properties(vorn_ffi_test PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The example of the README: a native procedure in a library of its own.
add_library(square SHARED ${CMAKE_SOURCE_DIR}/tests/ffi/square.c)
target_include_directories(square PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(square PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(TARGET ffi_square_host)
  add_dependencies(ffi_square_host square)
endif()

if(TARGET vorn_unit_tests)
  add_dependencies(vorn_unit_tests vorn_ffi_test vorn)
  target_compile_definitions(vorn_unit_tests PRIVATE
    VORN_FFI_TEST_LIBRARY="$<TARGET_FILE:vorn_ffi_test>")
endif()

# Tests that link native procedures by plain library name: tests/lisp/ffi_*.lsp and the
# C hosts tests/host/ffi_*_host.c.
file(GLOB VORN_FFI_LISP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/lisp/ffi_*.lsp)
file(GLOB VORN_FFI_HOSTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/ffi_*_host.c)
set(VORN_FFI_TESTS "")
foreach(src ${VORN_FFI_LISP_TESTS})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND VORN_FFI_TESTS lisp.${name})
endforeach()
foreach(src ${VORN_FFI_HOSTS})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND VORN_FFI_TESTS c_host.${name})
endforeach()
foreach(test ${VORN_FFI_TESTS})
  if(TEST ${test})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}")
  endif()
endforeach()
# Building vorn builds the library too, so a Lisp test never runs without it.
add_dependencies(vorn_cli vorn_ffi_test)
