# The fuzz targets, each fuzz/<name>_fuzzer.cpp with its seed corpus fuzz/corpus/<name>/ and the
# inputs of its past findings fuzz/findings/<name>/. Shared by the libFuzzer build (fuzz/) and the
# regression driver of the ordinary build (tests/fuzz_regression/).
set(QEL_FUZZ_TARGETS case_config kernel_descriptor printf_analysis kernel_object)
set(QEL_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

# The code under test, linked into each target as objects (the whole system: the case runner calls
# into the launch layer and the analysis).
set(QEL_FUZZ_LINK qel_obj_run_model qel_obj_layer qel_obj_analysis_printf_data qel_obj_logging)
# A target that tests one part on its own names its objects in QEL_FUZZ_LINK_<name> instead.
set(QEL_FUZZ_LINK_kernel_object qel_obj_sim_elf_check)
