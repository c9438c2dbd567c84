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
  # Compiled at -O1 with the tests' precompiled header: pellion_finish_targets.
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} pellion_gtest_main)
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 180  # listing runs through wine in the Windows build
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Discovery flattens list-valued properties, so the labels are set by a
  # script that ctest reads after the discovered tests.
  if("concurrency" IN_LIST A_LABELS)
    pellion_concurrency_test(${A_NAME})
  endif()
  set(labels ${A_NAME} ${A_LABELS})
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake)
  file(WRITE ${props} "if(${A_NAME}_TESTS)\n  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# pellion_concurrency_test(<target>)
#   Counts a test executable among the concurrency tests (label
#   "concurrency"), which the target concurrency_tests builds: the
#   ThreadSanitizer build runs only those and builds nothing else.
function(pellion_concurrency_test target)
  set_property(GLOBAL APPEND PROPERTY PELLION_CONCURRENCY_TESTS ${target})
endfunction()

# pellion_finish_targets()
#   Called once every module is added. Test code is compiled at -O1 in the
#   optimised builds: it needs little optimisation and compiles in a fraction
#   of the time. Every library, program and test reuses one precompiled header
#   (the standard library and fmt; GoogleTest too for tests) instead of
#   parsing those headers again in each file. A target whose flags or
#   definitions do not match its header fails the build (-Winvalid-pch with
#   -Werror), so a mismatch never passes silently as a slow build.
function(pellion_finish_targets)
  set(common <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
             <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility>
             <vector> <fmt/format.h>)
  set(test_options $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  add_library(pellion_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(pellion_pch PRIVATE fmt::fmt)
  target_precompile_headers(pellion_pch PRIVATE ${common})
  if(PELLION_TESTS)
    add_library(pellion_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(pellion_test_pch PRIVATE fmt::fmt GTest::gtest)
    target_compile_options(pellion_test_pch PRIVATE ${test_options})
    target_precompile_headers(pellion_test_pch PRIVATE ${common} <gtest/gtest.h>)
  endif()

  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      # Third-party projects added as subdirectories keep their own flags.
      if(sub MATCHES "^${PROJECT_SOURCE_DIR}/")
        list(APPEND dirs ${sub})
      endif()
    endforeach()
    get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${here})
  endwhile()

  if(PELLION_TESTS)
    get_property(concurrency GLOBAL PROPERTY PELLION_CONCURRENCY_TESTS)
    add_custom_target(concurrency_tests)
    add_dependencies(concurrency_tests ${concurrency})
  endif()

  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^pellion_(httplib|gtest_main)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(PELLION_TESTS AND "pellion_gtest_main" IN_LIST libs)
      target_compile_options(${t} PRIVATE ${test_options})
      target_precompile_headers(${t} REUSE_FROM pellion_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM pellion_pch)
    endif()
  endforeach()
endfunction()
