# All test programs that also run under ThreadSanitizer (CTest label "concurrency").
if(QUARNEL_BUILD_TESTS AND NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()

# quarnel_program(NAME): the settings of a program that users run. The C++ runtime
# (libstdc++ and libgcc) is linked in from its static archives, as Boost and secp256k1
# are: every command then starts without mapping two more shared objects and resolving
# their thousands of symbols, about an eighth of the work of starting `quarnel`.
# Sanitizer and fuzz builds keep the shared runtime that their own runtimes expect.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUARNEL_SANITIZE AND NOT QUARNEL_FUZZ)
  set(QUARNEL_STATIC_CXX_RUNTIME ON)
else()
  set(QUARNEL_STATIC_CXX_RUNTIME OFF)
endif()
function(quarnel_program name)
  if(QUARNEL_STATIC_CXX_RUNTIME)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# The functions below do nothing when QUARNEL_BUILD_TESTS is off.

# quarnel_gtest_executable(NAME SOURCES... LIBS...): the GoogleTest executable NAME,
# linked with LIBS and the tests' library (packages/testing); registered by the caller.
function(quarnel_gtest_executable name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} quarnel_testing
                        GTest::gtest GTest::gtest_main GTest::gmock)
endfunction()

# quarnel_test_program(NAME SOURCES... LIBS... [CONCURRENCY]): one GoogleTest program,
# linked with the tests' library (packages/testing).
function(quarnel_test_program name)
  if(NOT QUARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  quarnel_gtest_executable(${name} SOURCES ${arg_SOURCES} LIBS ${arg_LIBS})
  set(labels unit)
  if(arg_CONCURRENCY)
    set(labels concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${labels}
                                  ENVIRONMENT "QUARNEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quarnel_tests(NAME LIBS...): the GoogleTest program NAME from every *_test.cc in this
# folder, and NAME_concurrency from every *_concurrency_test.cc (also run under TSan).
function(quarnel_tests name)
  if(NOT QUARNEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB concurrent CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_concurrency_test.cc)
  if(concurrent)
    list(REMOVE_ITEM sources ${concurrent})
    quarnel_test_program(${name}_concurrency SOURCES ${concurrent} LIBS ${ARGN} CONCURRENCY)
  endif()
  if(sources)
    quarnel_test_program(${name} SOURCES ${sources} LIBS ${ARGN})
  endif()
endfunction()

# quarnel_keyring_test(NAME SOURCES... LIBS libs...): a test program that needs a
# Secret Service. It runs as a whole inside a throwaway keyring, never the user's, and
# refuses to start anywhere else.
function(quarnel_keyring_test name)
  if(NOT QUARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  quarnel_gtest_executable(${name} LIBS ${arg_LIBS} SOURCES ${arg_SOURCES}
                           ${PROJECT_SOURCE_DIR}/packages/testing/throwaway_keyring_only.cc)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-test-keyring $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS keyring
                       ENVIRONMENT "QUARNEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quarnel_resolver_test(NAME SOURCES... LIBS...): a GoogleTest program whose tests run
# with a private /etc/hosts, /etc/resolv.conf and CA bundle (a private mount namespace:
# root or user namespaces), registered as one test.
function(quarnel_resolver_test name)
  if(NOT QUARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  quarnel_gtest_executable(${name} LIBS ${arg_LIBS} SOURCES ${arg_SOURCES}
                           ${PROJECT_SOURCE_DIR}/packages/testing/private_resolution_only.cc)
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS unit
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
