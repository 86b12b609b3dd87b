# Test helpers. Every test carries a label (ctest -L label) and a time limit.
#
# qx_add_gtest(NAME
#              LABELS label...            required
#              SOURCES file...            required
#              [LIBS target...]
#              [TIMEOUT seconds]          default 120
#              [DISCOVER]                 one ctest test per gtest case
#              [RUN_SERIAL]               for tests that need the machine alone
#              [WRAPPER command...])      runs the test program under command
#                                         (xvfb-run for the display tests)
function(qx_add_gtest name)
  cmake_parse_arguments(ARG "DISCOVER;RUN_SERIAL" "TIMEOUT" "LABELS;SOURCES;LIBS;WRAPPER" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "qx_add_gtest(${name}): LABELS is required")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qx_label_targets(LABELS ${ARG_LABELS} TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_DISCOVER)
    gtest_discover_tests(${name}
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  elseif(ARG_WRAPPER)
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_RUN_SERIAL)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endif()
endfunction()

# qx_add_fuzz_target(NAME
#                    SOURCES file...      the entry LLVMFuzzerTestOneInput
#                    CORPUS dir           seed corpus kept in the repository
#                    LABELS label...      label of the corpus replay (see below)
#                    [LIBS target...]
#                    [SECONDS n]          fuzzing time, default 20
#                    [MAX_LEN bytes])     longest input the fuzzer makes
# In the fuzzing tree (-DFUZZ=ON) the target links libFuzzer, and its test
# (label "fuzz") fuzzes for SECONDS from the seed corpus; new inputs go to
# a folder in the build tree, never into the repository. A crash, a leak,
# an undefined-behaviour report or a broken invariant (an abort) fails it.
# Every other tree builds the target with a replay driver instead: its test
# NAME_corpus runs every input of the seed corpus once, under LABELS, so
# each input found stays a regression case wherever the tests run.
function(qx_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS;MAX_LEN" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS OR NOT ARG_LABELS)
    message(FATAL_ERROR "qx_add_fuzz_target(${name}): SOURCES, CORPUS and LABELS are required")
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  if(FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}-found)
    file(MAKE_DIRECTORY ${found})
    set(options -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
    if(ARG_MAX_LEN)
      list(APPEND options -max_len=${ARG_MAX_LEN})
    endif()
    add_test(NAME ${name} COMMAND ${name} ${options} ${found} ${corpus})
    math(EXPR limit "${ARG_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
    qx_label_targets(LABELS fuzz TARGETS ${name})
  else()
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
    qx_label_targets(LABELS ${ARG_LABELS} TARGETS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# qx_label_targets(LABELS label... TARGETS target...): the targets a test
# added with a plain add_test runs (its program, or what $<TARGET_FILE:...>
# names), so that tests-<label> builds them. qx_add_gtest does this itself.
function(qx_label_targets)
  cmake_parse_arguments(ARG "" "" "LABELS;TARGETS" ${ARGN})
  foreach(label ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY QX_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY QX_LABEL_TARGETS_${label} ${ARG_TARGETS})
  endforeach()
endfunction()

# Makes a target tests-<label> for every test label, which builds just what
# that label's tests run, so that the sanitizer trees need not build
# everything.
function(qx_make_label_targets)
  get_property(labels GLOBAL PROPERTY QX_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label ${labels})
    get_property(targets GLOBAL PROPERTY QX_LABEL_TARGETS_${label})
    set(buildable "")
    foreach(t ${targets})
      if(TARGET ${t})
        get_target_property(type ${t} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          list(APPEND buildable ${t})
        endif()
      endif()
    endforeach()
    add_custom_target(tests-${label})
    if(buildable)
      list(REMOVE_DUPLICATES buildable)
      add_dependencies(tests-${label} ${buildable})
    endif()
  endforeach()
endfunction()
