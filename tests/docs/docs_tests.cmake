# One test per document. Each installs this build into a scratch prefix and runs the
# document's examples there; the build must be complete first (every target).
set(VORN_DOCUMENTS
  language ${CMAKE_SOURCE_DIR}/docs/language.md
  embedding ${CMAKE_SOURCE_DIR}/docs/embedding.md
  ffi ${CMAKE_SOURCE_DIR}/docs/ffi.md
  readme ${CMAKE_SOURCE_DIR}/README.md)
while(VORN_DOCUMENTS)
  list(POP_FRONT VORN_DOCUMENTS name path)
  set(extra "")
  if(name STREQUAL "language")
    set(extra --names-from ${CMAKE_SOURCE_DIR})
  endif()
  add_test(NAME docs.${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/docs/docs_test.sh ${path} ${CMAKE_BINARY_DIR}
            ${CMAKE_SOURCE_DIR} ${CMAKE_BUILD_TYPE} ${extra})
  set_tests_properties(docs.${name} PROPERTIES TIMEOUT 900)
endwhile()

# The runner itself: a document with seeded faults must fail with exactly those.
add_test(NAME docs.harness
  COMMAND ${CMAKE_SOURCE_DIR}/tests/docs/harness_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
          ${CMAKE_BUILD_TYPE})
set_tests_properties(docs.harness PROPERTIES TIMEOUT 900)
