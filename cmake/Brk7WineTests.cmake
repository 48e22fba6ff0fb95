# Tests of the Windows user-mode programs: mingw-w64 executables run under Wine.
#
# All of them share one throw-away Wine prefix in the build tree. A CTest fixture creates it (once;
# later runs reuse it) and stops its server at the end, so CTest never waits on a pipe that Wine's
# background services inherited.

include_guard(GLOBAL)

set(BRK7_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(BRK7_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRK7_WINE_RUN} ${BRK7_WINE_PREFIX})

if(NOT TARGET GTest::gtest)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

add_test(NAME wine_prefix_setup COMMAND ${BRK7_WINE_RUN} ${BRK7_WINE_PREFIX} --setup)
add_test(NAME wine_prefix_shutdown COMMAND ${BRK7_WINE_RUN} ${BRK7_WINE_PREFIX} --shutdown)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_prefix_shutdown PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

# Flags of every user-mode target: the C++ runtime linked in, so the programs import system DLLs only.
function(brk7_usermode_target target)
  target_compile_options(${target} PRIVATE ${BRK7_WARNINGS} -ffunction-sections -fdata-sections)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                               _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_options(${target} PRIVATE -static -Wl,--gc-sections)
endfunction()

# brk7_wine_test(NAME [KERNEL_SIMULATION] SOURCES src... LIBS lib... [LOCKS resource...]): a
# GoogleTest executable run under Wine as one CTest test. LOCKS names shared state (registry keys,
# named objects) that tests of other executables also touch, so that CTest never runs them at the
# same time. KERNEL_SIMULATION: the test runs the kernel simulation in its process and takes the
# host tests' main(), which checks after every test that it returned all pool and left its thread
# at PASSIVE_LEVEL.
function(brk7_wine_test name)
  cmake_parse_arguments(ARG "KERNEL_SIMULATION" "" "SOURCES;LIBS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brk7_usermode_target(${name})
  if(ARG_KERNEL_SIMULATION)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} brk7_test_main GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gtest)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
  if(ARG_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
endfunction()
