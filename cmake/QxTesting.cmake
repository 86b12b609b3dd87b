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
