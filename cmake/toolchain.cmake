# Compiler cache, linker and warnings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these relaxations or ccache never hits. Paths
  # below the source folder are hashed relative to the build folder, and the
  # build folder itself not at all, so that a release tree beside the test
  # tree (make package) can find the test tree's objects.
  set(_launcher ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Designated initializers leave the members they don't name to their
# defaults, as meant; GCC's C++ front end warns of each one left.
add_compile_options(-Wall -Wextra $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
if(VANTREL_WERROR)
  add_compile_options(-Werror)
endif()
# Line tables and function names are enough for backtraces and stepping; the
# full variable records made every compile a fifth slower.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
# The shipped program is compiled exactly as the tested one, so a release
# tree beside a test tree can take objects from the compiler cache while it
# still holds them; its line tables go into the -dbgsym package, and a build
# id links the two.
set(CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
set(CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
add_link_options($<$<CONFIG:Release>:-Wl,--build-id>)
# Every function in a section of its own, so the linker drops the ones nothing
# calls: the static core holds whole unity objects, most of them only partly
# used by any one program, and code that is mapped costs memory even unrun.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# The compiler moves the paths a function rarely takes (error handling, clean-
# up after exceptions) into .text.unlikely; kept apart, they no longer sit
# between the code that runs, and a start maps less of the program: the
# kernel maps 64 KB around each page the program touches.
add_link_options(-Wl,-z,keep-text-section-prefix)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only at the concepts level GCC announces;
  # clang 16 has what the header uses but announces the older level.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
  # Debian's gcc links only the libraries a program uses; clang links every
  # one pkg-config names, and the notices would then list (and fail on)
  # libraries the program never calls.
  add_link_options(-Wl,--as-needed)
endif()
if(VANTREL_SANITIZE)
  # Every report ends the process, whatever the environment asks.
  add_compile_options(-fsanitize=${VANTREL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VANTREL_SANITIZE})
endif()
if(VANTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTREL_FUZZ needs clang: scripts/fuzz configures it")
  endif()
  # Coverage for the fuzzer's guidance everywhere; libFuzzer's main only in
  # the harnesses. Every sanitizer report ends the run so the input is kept.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# The batches are the same on every machine: which files share a unit must not
# depend on its cores or memory, or two files whose file-local helpers clash
# would break only the builds CI doesn't make. Sixteen test files a batch peak
# at about 1.5 GB, within a core's share of memory on any machine this builds
# on; thirty-two would save a fifth of the time on few cores but peak at 2.5 GB.
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
# Where each compile job has 4 GB of the machine's memory (two jobs on 24 GB),
# compiles trade memory for time: the make targets say how many run at once.
set(VANTREL_COMPILE_JOBS 0 CACHE STRING "How many compiles run at once (0: not known)")
set(VANTREL_ROOMY_COMPILES OFF)
if(VANTREL_COMPILE_JOBS GREATER 0)
  cmake_host_system_information(RESULT _memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR _memory_per_job "${_memory_mb} / ${VANTREL_COMPILE_JOBS}")
  if(_memory_per_job GREATER_EQUAL 4096)
    set(VANTREL_ROOMY_COMPILES ON)
  endif()
endif()
# GCC collects its garbage whenever its heap doubles from 128 MB: the largest
# unity units, 1.6 GB at their peak, spent a tenth of their time so. With room
# it first collects at 1 GB.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VANTREL_ROOMY_COMPILES)
  add_compile_options(--param=ggc-min-heapsize=1048576)
endif()
# vantrel_link_without_debug_info(): the programs of the calling folder and
# below link without debug information. Probes, peers, corpus replays, build
# tools and benchmarks each linked a copy of the core's line tables, tens of
# megabytes a program and gigabytes in all, that nobody reads; their symbols
# stay, so profiles and crashes still name functions. The test programs, where
# a failed check gets stepped through, keep theirs (vantrel_keep_debug_info),
# and so does every program of a Debug, sanitizer or fuzzing build, whose
# reports read the line tables. Each program's link is followed by objcopy
# (cmake/strip-debug-after-link): mold 1.10's --strip-debug drops the symbol
# table too. ${CMAKE_BINARY_DIR}/programs_without_debug_info.txt lists them
# for the test that they still name their functions.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT VANTREL_SANITIZE AND NOT VANTREL_FUZZ)
  set(VANTREL_STRIP_DEBUG_INFO ON)
else()
  set(VANTREL_STRIP_DEBUG_INFO OFF)
endif()
function(vantrel_link_without_debug_info)
  if(VANTREL_STRIP_DEBUG_INFO)
    # Once the folder is read, so that the keep-debug marks of its programs are set.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _vantrel_strip_debug_info_below [[${CMAKE_CURRENT_SOURCE_DIR}]])")
    get_property(listing GLOBAL PROPERTY _VANTREL_STRIPPED_LISTING)
    if(NOT listing)
      set_property(GLOBAL PROPERTY _VANTREL_STRIPPED_LISTING ON)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _vantrel_list_stripped_programs)
    endif()
  endif()
endfunction()

function(_vantrel_strip_debug_info_below dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _vantrel_strip_debug_info_below(${subdir})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(keep ${target} VANTREL_KEEP_DEBUG_INFO)
    if(NOT type MATCHES "EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY" OR keep)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK
      "${PROJECT_SOURCE_DIR}/cmake/strip-debug-after-link ${CMAKE_OBJCOPY} <TARGET>")
    if(type STREQUAL "EXECUTABLE")
      set_property(GLOBAL APPEND PROPERTY _VANTREL_STRIPPED_PROGRAMS ${target})
    endif()
  endforeach()
endfunction()

function(_vantrel_list_stripped_programs)
  get_property(programs GLOBAL PROPERTY _VANTREL_STRIPPED_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  # A program built only by name (the benchmarks) is read when it is there.
  set(lines)
  foreach(program IN LISTS programs)
    get_target_property(dir ${program} SOURCE_DIR)
    get_property(on_demand DIRECTORY ${dir} PROPERTY EXCLUDE_FROM_ALL)
    if(on_demand)
      list(APPEND lines "${program} $<TARGET_FILE:${program}> on-demand")
    else()
      list(APPEND lines "${program} $<TARGET_FILE:${program}>")
    endif()
  endforeach()
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/programs_without_debug_info.txt CONTENT "${content}\n")
endfunction()

function(vantrel_keep_debug_info)
  set_target_properties(${ARGN} PROPERTIES VANTREL_KEEP_DEBUG_INFO ON)
endfunction()

# vantrel_shared_precompiled_header(<name> <header> LINK <library>... FOR <library>...):
# <header> precompiled once, with the flags that linking the LINK libraries
# gives, for every program and library of the calling folder and below that
# links one of the FOR libraries itself and has no precompiled header of its
# own (checked once the folder's CMakeLists.txt is read, so targets added later
# in it count). Each probe, benchmark and harness would otherwise parse the
# standard, JSON, fmt and GoogleTest headers itself. A precompiled header serves
# only units whose macros agree with it: the owner carries no definitions of
# its own.
function(vantrel_shared_precompiled_header name header)
  cmake_parse_arguments(ARG "" "" "LINK;FOR" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_precompile_headers(${name} PRIVATE ${header})
  # A deferred call reads its arguments when it runs: put the values in now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _vantrel_reuse_precompiled_header
    [[${name}]] [[${CMAKE_CURRENT_SOURCE_DIR}]] [[${ARG_FOR}]])")
endfunction()

function(_vantrel_reuse_precompiled_header owner dir libraries)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _vantrel_reuse_precompiled_header(${owner} ${subdir} "${libraries}")
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(target STREQUAL owner OR NOT type MATCHES "EXECUTABLE|LIBRARY" OR own OR reused)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(library IN LISTS libraries)
      if(library IN_LIST links)
        target_precompile_headers(${target} REUSE_FROM ${owner})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
