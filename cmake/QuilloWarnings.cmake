# Warning flags shared by every target of the project.
function(quillo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-unused-parameter)
  if(QUILLO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The CTest name prefix of the module whose directory calls it: engine., link., texts., app.,
# cli. (the quillo command line) or reliability. (the cross-module tests and the line simulator
# they run on). `ctest -R '^engine\.'` and the like pick one module's tests.
function(quillo_test_prefix out)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir MATCHES "^(engine|link|texts|app)(/|$)")
    set(prefix "${CMAKE_MATCH_1}.")
  elseif(dir MATCHES "^tools/quillo(/|$)")
    set(prefix "cli.")
  elseif(dir MATCHES "^(tests|tools/linesim)(/|$)")
    set(prefix "reliability.")
  else()
    message(FATAL_ERROR "no test prefix for the directory ${dir}")
  endif()
  set(${out} ${prefix} PARENT_SCOPE)
endfunction()

# A test executable registered with CTest under its module's prefix; tests never need a display.
function(quillo_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  quillo_warnings(${name})
  quillo_test_prefix(prefix)
  gtest_discover_tests(${name} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
