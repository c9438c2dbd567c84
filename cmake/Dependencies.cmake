# Third-party libraries, all from Debian packages (see scripts/install-deps.sh).
include(GoogleTest)

# pellion_httplib_from_source()
#   The static library pellion_httplib built from cpp-httplib's single header
#   in Debian's source package (.deps, from scripts/install-deps.sh), split the
#   way its own split script does: <build>/httplib-split/httplib.h holds the
#   declarations and httplib.cc the implementation (found between two ruler
#   comments), no longer inline, so it is compiled once.
function(pellion_httplib_from_source)
  set(header ${PROJECT_SOURCE_DIR}/.deps/httplib/httplib.h)
  set(out ${CMAKE_BINARY_DIR}/httplib-split)
  if(NOT EXISTS ${header})
    message(FATAL_ERROR "${header} is missing: run scripts/install-deps.sh")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(READ ${header} text)
  set(ruler "// ----------------------------------------------------------------------------")
  string(FIND "${text}" "${ruler}" first)
  string(FIND "${text}" "${ruler}" last REVERSE)
  if(first EQUAL -1 OR first EQUAL last)
    message(FATAL_ERROR "${header}: no implementation section between two rulers")
  endif()
  string(LENGTH "${ruler}" rlen)
  math(EXPR start "${first} + ${rlen}")
  math(EXPR len "${last} - ${start}")
  string(SUBSTRING "${text}" 0 ${first} head)
  string(SUBSTRING "${text}" ${last} -1 tail)
  string(SUBSTRING "${text}" ${start} ${len} impl)
  string(REPLACE "inline " "" impl "${impl}")
  file(MAKE_DIRECTORY ${out})
  # Written beside, then copied only when different, so a new configure run
  # does not rebuild it.
  file(WRITE ${out}/httplib.h.new "${head}${tail}")
  file(WRITE ${out}/httplib.cc.new "#include \"httplib.h\"\n\nnamespace httplib {\n${impl}\n} // namespace httplib\n")
  configure_file(${out}/httplib.h.new ${out}/httplib.h COPYONLY)
  configure_file(${out}/httplib.cc.new ${out}/httplib.cc COPYONLY)
  add_library(pellion_httplib STATIC ${out}/httplib.cc)
  target_include_directories(pellion_httplib SYSTEM BEFORE PUBLIC ${out})
  target_compile_options(pellion_httplib PRIVATE -w)
endfunction()

if(WIN32)
  # Cross build: header-only use of Debian's fmt and nlohmann-json through a
  # folder that holds only links to them (so the host's other headers stay out
  # of reach), and cpp-httplib from Debian's source package.
  set(win_inc ${CMAKE_BINARY_DIR}/win-include)
  file(MAKE_DIRECTORY ${win_inc})
  foreach(link fmt nlohmann)
    if(NOT EXISTS ${win_inc}/${link})
      file(CREATE_LINK /usr/include/${link} ${win_inc}/${link} SYMBOLIC)
    endif()
  endforeach()
  add_library(pellion_thirdparty INTERFACE)
  target_include_directories(pellion_thirdparty SYSTEM INTERFACE ${win_inc})
  target_compile_definitions(pellion_thirdparty INTERFACE FMT_HEADER_ONLY WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  add_library(fmt::fmt ALIAS pellion_thirdparty)
  add_library(nlohmann_json::nlohmann_json ALIAS pellion_thirdparty)
  # cpp-httplib compiled once, not in every file that includes it.
  pellion_httplib_from_source()
  target_link_libraries(pellion_httplib PUBLIC pellion_thirdparty ws2_32 crypt32)
  add_library(PCSC::PCSC INTERFACE IMPORTED)
  set_target_properties(PCSC::PCSC PROPERTIES INTERFACE_LINK_LIBRARIES winscard)
  add_link_options(-static)
  if(PELLION_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
  add_library(PCSC::PCSC ALIAS PkgConfig::PCSC)
  if(PELLION_SANITIZE)
    # Sanitizer builds compile cpp-httplib from Debian's source with the same
    # instrumentation, split into a header and one source file as its own
    # split script does. The shared library is built without it: ThreadSanitizer
    # cannot see the synchronisation inside it (one-time initialisation of its
    # statics, socket hand-overs) and reports races that are not there, and
    # suppressing calls from it hides real ones in our handlers.
    pellion_httplib_from_source()
  else()
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_library(pellion_httplib INTERFACE)
    target_link_libraries(pellion_httplib INTERFACE PkgConfig::HTTPLIB)
  endif()
  find_package(Threads REQUIRED)
  # Some packages' flags bring -pthread (and so _REENTRANT) to the files that
  # use them; every file gets it, so all of them share one precompiled header.
  add_compile_options(-pthread)
  link_libraries(Threads::Threads)
  if(PELLION_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

if(PELLION_TESTS)
  add_library(pellion_gtest_main STATIC ${PROJECT_SOURCE_DIR}/cmake/gtest_main.cpp)
  target_link_libraries(pellion_gtest_main PUBLIC GTest::gtest GTest::gmock)
endif()
