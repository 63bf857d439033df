# corbellane_warnings(target): the warning set every target of ours builds with.
function(corbellane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                         -Wformat=2 -Wimplicit-fallthrough)
  if(CORBELLANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# corbellane_module(NAME SOURCES a.cpp b.cpp USES other_module ... LIBS Pkg::Target ...)
# One module: an object library `corbellane_NAME`, included in the aggregate
# `corbellane` library. Headers are included as "NAME/file.hpp" from src/.
function(corbellane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(target corbellane_${name})
  add_library(${target} OBJECT ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
  foreach(use ${M_USES})
    target_link_libraries(${target} PUBLIC corbellane_${use})
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  corbellane_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY CORBELLANE_MODULES ${target})
  set_property(GLOBAL PROPERTY CORBELLANE_USES_${name} ${M_USES})
endfunction()

# corbellane_closure(OUT module ...): the modules named and every module they
# use, directly or not. An object library's objects reach only the target that
# links it directly, so a test links the whole closure itself.
function(corbellane_closure out)
  set(result "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo m)
    if(NOT m IN_LIST result)
      list(APPEND result ${m})
      get_property(uses GLOBAL PROPERTY CORBELLANE_USES_${m})
      list(APPEND todo ${uses})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# corbellane_test(NAME SOURCES t.cpp ... USES module ... [ONE_PROCESS LABELS l ... TIMEOUT s])
# A GoogleTest executable `test_NAME` linking only the modules it names, so a
# module's tests build while other modules are half written. Each case is its
# own CTest test, unless ONE_PROCESS: then one CTest test runs them all in one
# process, for a fixture too costly to set up per case (a private Tor network),
# with the given labels and time limit. Every test process runs on a loopback
# of its own (scripts/own-netns): many tests hand a child a port that was free
# a moment before, and a test running beside them could take it first.
function(corbellane_test name)
  cmake_parse_arguments(T "ONE_PROCESS" "TIMEOUT" "SOURCES;USES;LIBS;LABELS" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${T_SOURCES})
  corbellane_closure(closure ${T_USES})
  foreach(use ${closure})
    target_link_libraries(${target} PRIVATE corbellane_${use})
  endforeach()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE
    CORBELLANE_TEST_BIN_DIR="${CMAKE_BINARY_DIR}"
    CORBELLANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  corbellane_warnings(${target})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-netns)
  if(T_ONE_PROCESS)
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# corbellane_sanitize(): every target from here on builds and links with
# AddressSanitizer and UndefinedBehaviorSanitizer. Undefined behaviour stops
# the process as an address fault does, so a test cannot pass over it (a
# check given a suppression in cmake/sanitizers/ubsan.supp must then be made
# recoverable here for the suppression to apply).
# A step less optimised and with line tables only (-O1 -g1), it builds
# quicker, and every report still names file and line. GCC 12 takes the
# sanitizers' added checks for reads of uninitialised members inside
# libstdc++'s own std::regex and std::function (-Wmaybe-uninitialized), which
# -Werror would turn into a failed build: that warning is off here only.
function(corbellane_sanitize)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g1 -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  # OpenSSL initialised on the main thread first (openssl_first.cpp).
  find_package(OpenSSL REQUIRED)
  add_library(corbellane_openssl_first OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitizers/openssl_first.cpp)
  target_link_libraries(corbellane_openssl_first PUBLIC OpenSSL::Crypto)
  link_libraries(corbellane_openssl_first)
endfunction()
