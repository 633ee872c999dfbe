# Configures and builds sanitized_project/ with COMPILER into WORK_DIR (cmake -P; the fixture of
# examples.sanitized_address). Variables: COMPILER, SOURCE_DIR (the tree), PROJECT_DIR, WORK_DIR,
# DEFINITIONS ("|"-separated).
string(REPLACE "|" ";" definitions "${DEFINITIONS}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR} -DCMAKE_CXX_COMPILER=${COMPILER}
                        -DQEL_SOURCE_DIR=${SOURCE_DIR} "-DQEL_DEFINITIONS=${definitions}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the sanitized kernel's project with ${COMPILER} failed:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the sanitized kernel's project with ${COMPILER} failed:\n${out}${err}")
endif()
