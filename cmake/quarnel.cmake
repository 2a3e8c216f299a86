# quarnel_tests(NAME LIBS...): one GoogleTest program from every *_test.cc in this folder.
function(quarnel_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "QUARNEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quarnel_keyring_test(NAME SOURCES... LIBS libs...): a test program that needs a
# Secret Service. It runs as a whole inside a throwaway keyring, never the user's.
function(quarnel_keyring_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-test-keyring $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS keyring
                       ENVIRONMENT "QUARNEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quarnel_package(NAME LIBS...): a library from every .cc in this folder that is not a
# test or a benchmark, with its public headers under include/.
function(quarnel_package name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_(test|bench)\\.cc$")
  add_library(${name} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
