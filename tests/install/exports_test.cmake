# The library's dynamic symbol table: every exported function has C linkage (its plain name, no
# C++ mangling), and the type information of dmlc::Error is exported so that hosts catch it by type.
# Variables: NM (the toolchain's nm), LIBRARY (the built libqel_profiling.so).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE table ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed (${status}): ${err}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()

set(missing)
foreach(expected RunKernel BuildBinPath SaveTensorVarList SaveInputScalarValue SaveInputScalarValueUint
    SaveInputScalarValueInt SaveInputScalarValueDouble SaveFtValue SaveFtValueUint SaveFtValueInt
    SaveFtValueDouble SaveFlowTableTensor SaveOutputNeedInitList SaveEnableL2 SaveCoreTypeInfo
    SaveDumpPrintInfo InitAndReadAndExecute PrintAnalysisValue PrintAnalysisValueForPython GetValue Str2Int
    RunKernelNoThrow InitAndReadAndExecuteNoThrow QelLockCase QelUnlockCase QelWriteWholeFile QelLastError
    QelLastErrorMessage QelLastErrorFile QelLastErrorLine QelLastErrorCall QelLastErrorStatus QelCaseReport
    QelDescriptorReport QelExpectReport QelKernelSignatureReport QelCompareReport QelWriteExpectFile QelLastPrintfRegions QelProfileReport
    QelWriteRunReport QelDtypeTable
    QelDescriptorReport QelExpectReport QelLastErrorReason QelLastErrorStatusName QelSetLaunchTimeout
    QelMaxStagedBytes QelDecodeElement QelFormatElement QelFormatNumber QelIndexText
    QelElfOpen QelElfSymbolAt QelElfAddressBytes
    _ZTIN4dmlc5ErrorE)
  if(NOT expected IN_LIST names)
    list(APPEND missing ${expected})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not exported under these names: ${missing}\n${table}")
endif()
foreach(name IN LISTS names)
  if(name MATCHES "^_ZN13qel_profiling(8GetValue|7Str2Int)")
    message(FATAL_ERROR "exported with C++ linkage: ${name}")
  endif()
endforeach()
