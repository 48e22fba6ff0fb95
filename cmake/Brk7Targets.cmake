# Helpers shared by every CMakeLists.txt of the project.

set(BRK7_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

function(brk7_apply_sanitizer kind)
  if(kind STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(kind STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT kind STREQUAL "")
    message(FATAL_ERROR "unknown BRK7_SANITIZER '${kind}'")
  endif()
endfunction()

# brk7_host_test(NAME source... LIBS lib...): a GoogleTest executable registered with CTest.
# Tests that end in a bug check are death tests; the threadsafe style re-executes the binary,
# which works with the runtime's threads and under the sanitizers. The Windows build compiles the
# simulation only as libraries for the tests under Wine, so there this declares nothing.
function(brk7_host_test name)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRK7_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brk7_test_main GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# brk7_driver_module(NAME SOURCES src... [TESTS test_src...] [DEPS module...] [TEST_DEPS lib...])
# One folder of driver/. On the host it is a static library built against the kernel simulation
# (kernel_platform.h from platform/km) with a GoogleTest executable for its tests; its sources
# are also collected for brk7audio.sys, which the Windows build links from all modules at once.
function(brk7_driver_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY BRK7_DRIVER_SOURCES ${ARG_SOURCES})
  if(WIN32)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${BRK7_WARNINGS} -fno-exceptions)
  target_link_libraries(${name} PUBLIC brk7_km_platform ${ARG_DEPS})
  if(ARG_TESTS)
    list(TRANSFORM ARG_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    brk7_host_test(${name}_tests SOURCES ${ARG_TESTS} LIBS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# brk7_driver_on_simulation(NAME): every driver module's sources built as one user-mode static
# library against the kernel simulation, as the host builds them. The Windows build uses it for the
# end-to-end tests under Wine: the user-mode programs' device I/O reaches the driver's own code.
# Call it after driver/ has declared its modules.
function(brk7_driver_on_simulation name)
  get_property(sources GLOBAL PROPERTY BRK7_DRIVER_SOURCES)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${BRK7_WARNINGS} -fno-exceptions)
  target_link_libraries(${name} PUBLIC brk7_km_platform)
endfunction()
