# Helpers shared by every folder.

# suite_add_test(<name> SOURCES ... LIBS ... [PREFIX <text>])
# A GoogleTest program in build/bin, each test discovered by CTest; PREFIX is
# put before every test's name (so `ctest -R <prefix>` selects them).
function(suite_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# suite_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# SOURCES define LLVMFuzzerTestOneInput. Always builds <name>_replay, a CTest
# test that feeds every file of CORPUS (seeds and kept crash inputs) through
# it; with -DFUZZ=ON under clang also builds the libFuzzer program <name>.
function(suite_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(BUILD_TESTING)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testing/support/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120)
  endif()
  if(FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  endif()
endfunction()
