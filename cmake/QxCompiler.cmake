# Compiler settings shared by every target: warnings, sanitizers, ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wshadow)
# scripts/test.sh (CI) turns it on in every tree it builds.
option(WERROR "Treat warnings as errors" OFF)
if(WERROR)
  add_compile_options(-Werror)
endif()

# Library code hides everything; the SDK marks what it exports and a
# linker version script has the last word.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set(SANITIZE "" CACHE STRING "Sanitizer build: address, undefined or thread")
if(SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
elseif(SANITIZE STREQUAL "undefined")
  add_compile_options(-fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=undefined)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be address, undefined, thread or empty")
endif()
# The fuzzing tree: clang with libFuzzer's coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer in every library; only the fuzz targets link
# libFuzzer itself (qx_add_fuzz_target). Configure it with clang-14:
#   cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
option(FUZZ "Fuzzing build (clang, libFuzzer, address and undefined sanitizers)" OFF)
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(NOT SANITIZE STREQUAL "")
    message(FATAL_ERROR "FUZZ=ON brings its own sanitizers; leave SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT SANITIZE STREQUAL "")
  # The sanitizers' instrumentation makes g++ 12 report uninitialised reads
  # inside libstdc++ (std::regex, std::function) that are not there; the
  # plain build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# Adds every immediate sub-folder of DIR that holds a CMakeLists.txt, so
# that a new folder joins the build without editing a shared file.
function(qx_add_subdirectories dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qx_glob_library(NAME DIR [LIBS ...]): a static, position-independent
# library from every .cpp under DIR (recursively). Skipped while DIR has
# no sources, so empty layers do not break the build.
function(qx_glob_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER sources EXCLUDE REGEX "/include/")
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
