# One static library per subsystem folder, built from every .cpp below the
# folder except those in tests/, bench/, fuzz/, e2e/ and entry/ subfolders and in
# subfolders that are libraries of their own (with a CMakeLists.txt). Its tests are
# every .cpp in any tests/ subfolder, built into one GoogleTest program
# labelled with the subsystem's name; its end-to-end tests (e2e/, which drive
# a built program) into <name>_e2e, labelled e2e.
#
#   qm_subsystem(NAME foundation_text LABEL foundation DEPENDS qm_foundation_threads LIBS ZLIB::ZLIB)
#
# creates the target qm_foundation_text (INTERFACE while the folder has no
# code); its tests carry the labels LABEL (default NAME) and NAME. TEST_LOCK
# names a CTest resource lock its unit tests hold, so that no two tests
# holding the same lock run at once; with TEST_LOCK_MATCH only the tests whose
# names match that regular expression hold it, and the others run beside
# them. TEST_SUPPORT lists sources under the test folders that are built as a
# library of their own (the caller defines it) rather than into the test
# programs.
# Test sources compiled on their own in a batched build: their file-local
# names clash with another source's. The programs in QM_UNITY_SEPARATE_PROGRAMS
# are not batched at all (many of their sources share names); none is today.
set(QM_UNITY_SEPARATE
    CtlRecordTest.cpp
    DisclaimerTest.cpp
    NoticeE2ETest.cpp
    PageTableTest.cpp
    RouteRewriteTest.cpp
    RouterDispositionTest.cpp
    RouterInboundTest.cpp
    RouterLearnTest.cpp
    SetupDatabaseTest.cpp
    SieveQMListsTest.cpp
    StatusPageTest.cpp
    ThreadConnectionTest.cpp
    VettoTest.cpp
    XMLDataClassTest.cpp)
set(QM_UNITY_SEPARATE_PROGRAMS)
# Library sources compiled on their own in a batched build (paths below the
# project folder).
# Screening's list checks read two headers whose unscoped enumerators share
# names.
set(QM_UNITY_SEPARATE_SOURCES screening/ListChecks.cpp)

# One GoogleTest program of a subsystem: its sources, linked with the
# subsystem's library and the test support, carrying the given labels.
function(qm_test_program exe labels lock lib test_libs)
  add_executable(${exe} ${ARGN})
  target_link_libraries(${exe} PRIVATE ${lib} qm_testsupport ${test_libs}
                        GTest::gtest GTest::gmock qm_test_main)
  # Tests find their fixtures in the source tree.
  target_compile_definitions(${exe} PRIVATE QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(${exe} PRIVATE ${QM_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${exe} REUSE_FROM qm_test_pch)
  if(QM_UNITY_TESTS AND NOT exe IN_LIST QM_UNITY_SEPARATE_PROGRAMS)
    # Test sources spend most of their compile time in the same headers;
    # batched they read them once. Sources whose file-local names clash with
    # another's are marked SKIP_UNITY_BUILD_INCLUSION below.
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # A batch includes its sources like headers, and GCC then takes each
    # test's fixture in an anonymous namespace for a header's.
    target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
    foreach(src IN ITEMS ${ARGN})
      get_filename_component(name ${src} NAME)
      if(name IN_LIST QM_UNITY_SEPARATE)
        set_source_files_properties(${src} TARGET_DIRECTORY ${exe} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
  # The discovery writes the tests' properties out unquoted, which would cut
  # the label list to its first label: labels and lock come from a file that
  # ctest reads after the discovered tests instead.
  set(properties "LABELS [==[${labels}]==]")
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
  file(WRITE ${properties_file}
       "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES ${properties})\nendif()\n")
  if(lock)
    # QM_TEST_LOCK_MATCH comes from qm_subsystem's TEST_LOCK_MATCH.
    set(match "${QM_TEST_LOCK_MATCH}")
    if(NOT match)
      set(match ".")
    endif()
    file(APPEND ${properties_file}
         "set(${exe}_LOCKED \${${exe}_TESTS})\n"
         "list(FILTER ${exe}_LOCKED INCLUDE REGEX [==[${match}]==])\n"
         "if(${exe}_LOCKED)\n  set_tests_properties(\${${exe}_LOCKED} PROPERTIES RESOURCE_LOCK ${lock})\nendif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# Gives the discovered tests of the test program `exe` whose names match the
# regular expression `match` the CTest resource lock `lock` (a fixed port,
# say), so that no two tests holding it run at once.
function(qm_test_resource_lock exe match lock)
  set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_lock_${lock}.cmake)
  file(WRITE ${lock_file}
       "set(${exe}_${lock} \${${exe}_TESTS})\n"
       "list(FILTER ${exe}_${lock} INCLUDE REGEX [==[${match}]==])\n"
       "if(${exe}_${lock})\n  set_tests_properties(\${${exe}_${lock}} PROPERTIES RESOURCE_LOCK ${lock})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
endfunction()

# The test build compiles a library's sources in batches as well (the
# release and run builds do not: their objects stay one per source). Sources
# in QM_UNITY_SEPARATE_SOURCES stay out of the batches.
function(qm_unity_library lib)
  if(NOT QM_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # GCC takes a class in an anonymous namespace of an included source for
  # a header's.
  target_compile_options(${lib} PRIVATE -Wno-subobject-linkage)
  foreach(src IN ITEMS ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST QM_UNITY_SEPARATE_SOURCES)
      set_source_files_properties(${src} TARGET_DIRECTORY ${lib} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(qm_subsystem)
  cmake_parse_arguments(QM "" "NAME;LABEL;TEST_LOCK;TEST_LOCK_MATCH" "DEPENDS;LIBS;TEST_LIBS;TEST_SUPPORT" ${ARGN})
  if(NOT QM_LABEL)
    set(QM_LABEL ${QM_NAME})
  endif()
  set(lib qm_${QM_NAME})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(sources "")
  set(tests "")
  set(benches "")
  set(fuzzers "")
  set(e2e "")
  file(GLOB_RECURSE sub_lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(own_folders "")
  foreach(sub IN LISTS sub_lists)
    get_filename_component(folder ${sub} DIRECTORY)
    list(APPEND own_folders ${folder})
  endforeach()
  foreach(src IN LISTS all_sources)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    if(rel IN_LIST QM_TEST_SUPPORT)
      continue()
    endif()
    set(in_own_folder FALSE)
    foreach(folder IN LISTS own_folders)
      string(FIND "${rel}" "${folder}/" at)
      if(at EQUAL 0)
        set(in_own_folder TRUE)
      endif()
    endforeach()
    if(in_own_folder)
      continue()
    elseif(rel MATCHES "(^|/)tests/")
      list(APPEND tests ${src})
    elseif(rel MATCHES "(^|/)bench/")
      list(APPEND benches ${src})
    elseif(rel MATCHES "(^|/)fuzz/")
      list(APPEND fuzzers ${src})
    elseif(rel MATCHES "(^|/)e2e/")
      list(APPEND e2e ${src})
    elseif(NOT rel MATCHES "(^|/)entry/")
      list(APPEND sources ${src})
    endif()
  endforeach()

  if(sources)
    add_library(${lib} STATIC ${sources})
    qm_unity_library(${lib} ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${QM_DEPENDS} ${QM_LIBS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${QM_DEPENDS} ${QM_LIBS} Threads::Threads)
  endif()

  if(QM_TESTS AND tests)
    qm_test_program(${QM_NAME}_tests "${QM_LABEL};${QM_NAME}" "${QM_TEST_LOCK}" ${lib} "${QM_TEST_LIBS}" ${tests})
  endif()
  if(QM_TESTS AND e2e)
    qm_test_program(${QM_NAME}_e2e "e2e;${QM_NAME}" "" ${lib} "${QM_TEST_LIBS}" ${e2e})
  endif()

  if(QM_BENCHMARKS AND benches)
    foreach(bench IN LISTS benches)
      get_filename_component(bench_name ${bench} NAME_WE)
      add_executable(${bench_name} ${bench})
      target_link_libraries(${bench_name} PRIVATE ${lib} benchmark::benchmark benchmark::benchmark_main)
    endforeach()
  endif()

  # libFuzzer targets: one program per .cpp in fuzz/ (QM_FUZZ, clang).
  if(QM_FUZZ AND fuzzers)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fuzzer_name ${fuzzer} NAME_WE)
      add_executable(${fuzzer_name} ${fuzzer})
      target_link_libraries(${fuzzer_name} PRIVATE ${lib})
      target_link_options(${fuzzer_name} PRIVATE -fsanitize=fuzzer)
      # Targets that speak to people read the texts of the source tree.
      target_compile_definitions(${fuzzer_name} PRIVATE QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endforeach()
  endif()
  # In the test build every target's committed corpus is replayed once,
  # through the same entry point, as a regression test.
  if(QM_TESTS AND fuzzers)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fuzzer_name ${fuzzer} NAME_WE)
      get_filename_component(fuzzer_dir ${fuzzer} DIRECTORY)
      set(corpus ${fuzzer_dir}/corpus/${fuzzer_name})
      if(NOT IS_DIRECTORY ${corpus})
        message(FATAL_ERROR "${fuzzer_name} has no seed corpus (${corpus})")
      endif()
      qm_fuzz_replay(${fuzzer_name} ${fuzzer} ${lib} ${corpus})
    endforeach()
  endif()
endfunction()

# A replay program of one fuzz target and its test fuzz.<name> (label fuzz).
function(qm_fuzz_replay name source lib corpus)
  add_executable(${name}Replay ${source} ${PROJECT_SOURCE_DIR}/testsupport/fuzz/FuzzReplay.cpp)
  target_link_libraries(${name}Replay PRIVATE ${lib})
  target_compile_definitions(${name}Replay PRIVATE QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME fuzz.${name} COMMAND ${name}Replay ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()

# The replay's own check: a target that aborts on one input, replayed over a
# corpus holding that input, must fail (fuzz.ReplayFailsOnCrash).
function(qm_fuzz_replay_probe)
  add_executable(FuzzReplayProbe ${PROJECT_SOURCE_DIR}/testsupport/fuzz/FuzzReplayProbe.cpp
                                 ${PROJECT_SOURCE_DIR}/testsupport/fuzz/FuzzReplay.cpp)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/FuzzReplayProbe-corpus)
  file(WRITE ${corpus}/harmless "any text")
  file(WRITE ${corpus}/planted "crash")
  # The replay must die of the abort (status 134), not end for another reason.
  add_test(NAME fuzz.ReplayFailsOnCrash
           COMMAND sh -c "\"$0\" \"$1\"; test $? -eq 134" $<TARGET_FILE:FuzzReplayProbe> ${corpus})
  set_tests_properties(fuzz.ReplayFailsOnCrash PROPERTIES LABELS fuzz)
endfunction()
