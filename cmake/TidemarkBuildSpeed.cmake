# Build speed on small machines (docs/performance.md, "Build"): precompiled headers, unity batches,
# lld and ccache.
#
# Two precompiled headers, each compiled once and reused by every target of its kind:
#   tidemark_pch_std   the standard library headers nearly every file includes; used by the
#                      modules, the program, the dev-stack tools and the benchmarks
#   tidemark_pch_test  the same plus GoogleTest; used by every target that links GTest
# nlohmann/json stays out of both on purpose: GCC instantiates its templates again in every
# file that sees it, precompiled or not (about two CPU seconds a file), so only files that use
# it include it (headers take <nlohmann/json_fwd.hpp>).
# The headers are forced into every file, so a missing #include can go unnoticed here;
# -DTIDEMARK_PCH=OFF builds without them to check (the fuzz builds never use them).
option(TIDEMARK_PCH "Precompile the standard library and GoogleTest headers" ON)
# Unity builds: each target compiles its files in batches, one translation unit per batch, so the
# headers every file includes (GoogleTest, nlohmann/json, pugixml, the module headers) are parsed
# and their templates instantiated once a batch instead of once a file. File-local helpers must
# have names of their own within a target; a file that cannot is marked SKIP_UNITY_BUILD_INCLUSION.
# -DTIDEMARK_UNITY=OFF compiles file by file (to catch a file that only builds inside a batch).
option(TIDEMARK_UNITY "Compile each target's files in batches (unity build)" ON)
set(TIDEMARK_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unity batch")
# Inside a batch GCC takes the included .cpp files for headers and warns about every class whose
# member has a type from the file's anonymous namespace, which is fine in a .cpp.
if(TIDEMARK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

set(TIDEMARK_PCH_STD_HEADERS
  <algorithm> <atomic> <chrono> <cstddef> <cstdint> <cstring> <functional> <list> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <unordered_map> <unordered_set> <utility>
  <variant> <vector>)
set(TIDEMARK_PCH_TEST_HEADERS ${TIDEMARK_PCH_STD_HEADERS}
  <filesystem> <fstream> <thread> <gtest/gtest.h>)

# lld links the test binaries in about half the time of GNU ld; the default linker is kept where
# the compiler cannot use lld (scripts/install-deps.sh installs it).
option(TIDEMARK_LLD "Link with lld when it is installed" ON)
if(TIDEMARK_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" TIDEMARK_HAVE_LLD)
  if(TIDEMARK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# ccache caches files built with a precompiled header only with this sloppiness (it cannot see
# __TIME__ or #defines through the header), and GCC must name the header in its preprocessed
# output. Set for this build alone, through the launcher, not in anyone's ccache.conf.
if(TIDEMARK_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  find_program(TIDEMARK_ENV_PROGRAM env)
  if(TIDEMARK_ENV_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${TIDEMARK_ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CMAKE_CXX_COMPILER_LAUNCHER})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(-fpch-preprocess)
    endif()
  endif()
endif()

function(tidemark_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tidemark_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Test code builds at -O1 (about a quarter less compile time than -O2 for GoogleTest-heavy
# files); the modules, the program and the tools they link keep the release flags.
set(TIDEMARK_TEST_OPT "-O1" CACHE STRING "Optimisation of the test files themselves in release builds")

# Called once every target exists: gives each compiled target the precompiled header of its kind
# and test targets their optimisation level.
function(tidemark_tune_targets)
  set(test_opt "")
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND TIDEMARK_SANITIZE STREQUAL "")
    set(test_opt ${TIDEMARK_TEST_OPT})
  endif()
  tidemark_collect_targets(${CMAKE_SOURCE_DIR} targets)
  if(TIDEMARK_UNITY)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
          UNITY_BUILD_BATCH_SIZE ${TIDEMARK_UNITY_BATCH_SIZE})
      endif()
    endforeach()
  endif()
  if(NOT TIDEMARK_PCH)
    foreach(t ${targets})
      get_target_property(links ${t} LINK_LIBRARIES)
      if(test_opt AND links MATCHES "GTest::")
        target_compile_options(${t} PRIVATE ${test_opt})
      endif()
    endforeach()
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/pch/pch_stub.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Only here to compile the precompiled header it is built with.\n")
  add_library(tidemark_pch_std OBJECT ${stub})
  target_precompile_headers(tidemark_pch_std PRIVATE ${TIDEMARK_PCH_STD_HEADERS})
  add_library(tidemark_pch_test OBJECT ${stub})
  # GTest's usage requirements (-DGTEST_HAS_PTHREAD=1) must match the files that reuse it.
  target_link_libraries(tidemark_pch_test PRIVATE GTest::gtest)
  target_compile_options(tidemark_pch_test PRIVATE ${test_opt})
  target_precompile_headers(tidemark_pch_test PRIVATE ${TIDEMARK_PCH_TEST_HEADERS})

  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^tidemark_pch_" OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(test_opt AND links MATCHES "GTest::")
      target_compile_options(${t} PRIVATE ${test_opt})
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    if(links MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM tidemark_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM tidemark_pch_std)
    endif()
  endforeach()
endfunction()
