# pellion_library(NAME <module> SOURCES ... PLATFORM_SOURCES <stem>... DEPS ...)
#   A static library pellion_<module>. Each PLATFORM_SOURCES stem adds
#   <stem>_posix.cpp or <stem>_win32.cpp, whichever this build targets.
function(pellion_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;PLATFORM_SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(stem IN LISTS A_PLATFORM_SOURCES)
    list(APPEND srcs ${stem}_${PELLION_PLATFORM}.cpp)
  endforeach()
  add_library(pellion_${A_NAME} STATIC ${srcs})
  target_include_directories(pellion_${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pellion_${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# pellion_test(NAME <name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable whose cases CTest discovers when tests run.
function(pellion_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT PELLION_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} pellion_gtest_main)
  # The code under test keeps the build's optimisation; the test code itself
  # needs little, and compiles in a fraction of the time at -O1.
  target_compile_options(${A_NAME} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 180  # listing runs through wine in the Windows build
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Discovery flattens list-valued properties, so the labels are set by a
  # script that ctest reads after the discovered tests.
  set(labels ${A_NAME} ${A_LABELS})
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake)
  file(WRITE ${props} "if(${A_NAME}_TESTS)\n  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
