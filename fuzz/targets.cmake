# The fuzz targets, each fuzz/<name>_fuzzer.cpp with its seed corpus fuzz/corpus/<name>/ and the
# inputs of its past findings fuzz/findings/<name>/. Shared by the libFuzzer build (fuzz/) and the
# regression driver of the ordinary build (tests/fuzz_regression/).
# (.ci/fuzz.sh takes the list as the fuzz build leaves it, in fuzz_targets.txt.)
set(QEL_FUZZ_TARGETS case_config kernel_descriptor printf_analysis sim_kernel_object sim_wire sim_last_words expect_file
  profile_file
  kernel_signature kernel_object qel_check)
# The last two are qel's (tools/qel/): the reader of kernel objects, and qel check's promise that
# what it passes, the case reader reads as the JSON says.
if(NOT TARGET qel_tool_core)
  list(REMOVE_ITEM QEL_FUZZ_TARGETS kernel_object qel_check)
endif()
# The reader of kernel objects' debug information is built where libdw is there.
if(TARGET qel_obj_sim_source_lines)
  list(APPEND QEL_FUZZ_TARGETS sim_source_lines)
endif()
set(QEL_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

# The code under test, linked into each target as objects (the whole system: the case runner calls
# into the launch layer and the analysis).
set(QEL_FUZZ_LINK qel_obj_run_model qel_obj_layer qel_obj_analysis_printf_data qel_obj_logging)
# A target that sets QEL_FUZZ_LINK_<name> links that instead: qel's readers come with
# qel_tool_core, which uses the shared library as qel does.
# The library's reader of expected-output files, with the report code it shares; the target
# itself reads the reports with nlohmann-json (QEL_FUZZ_LIBS_<name>: linked, not instrumented).
set(QEL_FUZZ_LINK_expect_file qel_obj_expect_report ${QEL_FUZZ_LINK})
set(QEL_FUZZ_LIBS_expect_file nlohmann_json::nlohmann_json)
# The library's reader of what kernel objects declare, with the SDK's reader of signature records.
set(QEL_FUZZ_LINK_kernel_signature qel_obj_kernel_signature ${QEL_FUZZ_LINK})
set(QEL_FUZZ_LIBS_kernel_signature nlohmann_json::nlohmann_json qel_sim_sdk)
# The library's reader of QEL_SIM_PROFILE files, with the report code beside it.
set(QEL_FUZZ_LINK_profile_file qel_obj_run_report qel_obj_expect_report ${QEL_FUZZ_LINK})
set(QEL_FUZZ_LIBS_profile_file nlohmann_json::nlohmann_json)
set(QEL_FUZZ_LINK_kernel_object qel_tool_core)
set(QEL_FUZZ_LINK_qel_check qel_tool_core)
# The simulated device's check of kernel objects before loading, on its own.
set(QEL_FUZZ_LINK_sim_kernel_object qel_obj_sim_elf_check)
# The messages between the simulated device's host and its device process, on their own.
set(QEL_FUZZ_LINK_sim_wire qel_obj_sim_wire)
# The host's reader of a device process's last words (a sanitizer's report), which lives beside them.
set(QEL_FUZZ_LINK_sim_last_words qel_obj_sim_wire)
# The simulated device's reader of kernel objects' debug information, on its own.
set(QEL_FUZZ_LINK_sim_source_lines qel_obj_sim_source_lines)
