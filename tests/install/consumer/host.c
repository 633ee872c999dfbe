/* A C host of the staging interface: runs the `shift` case of its working directory on a
 * 16-byte input and prints the output as text. Any failure prints the library's fatal text. It
 * also checks that the installed table of element types, read as C, agrees with the library's. */
#include <qel_profiling.h>
#include <qel_profiling_dtypes.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    static const char input[] = "HAL-9000HAL-9000";
    char output[17] = {0};
    const uint32_t kinds[] = {0};
    const uint32_t needInit[] = {1};
    const uint64_t inputSizes[] = {16};
    const uint64_t outputSizes[] = {16};
    const uint32_t ioNum[] = {1, 1};
    const void* inputs[] = {input};
    void* outputs[] = {output};

    int types = 0;
    for (const char* at = QelDtypeTable(); (at = strstr(at, "\"code\":")) != NULL; ++at) {
        ++types;
    }
    if (types != QEL_DTYPE_COUNT) {
        fprintf(stderr, "the library has %d element types, qel_profiling_dtypes.h %d\n", types, QEL_DTYPE_COUNT);
        return 1;
    }

    BuildBinPath("./kernel_meta/shift");
    SaveEnableL2(false);
    SaveCoreTypeInfo(false);
    SaveDumpPrintInfo(false, 0);
    SaveTensorVarList(kinds, 1);
    SaveInputScalarValueUint(NULL, 0);
    SaveInputScalarValueInt(NULL, 0);
    SaveInputScalarValueDouble(NULL, 0);
    SaveInputScalarValue(NULL, 0);
    SaveFtValueUint(NULL, 0);
    SaveFtValueInt(NULL, 0);
    SaveFtValueDouble(NULL, 0);
    SaveFtValue(NULL, 0);
    SaveFlowTableTensor(0, NULL, NULL);
    SaveOutputNeedInitList(needInit, 1);
    if (InitAndReadAndExecuteNoThrow(inputSizes, outputSizes, ioNum, inputs, outputs) != 0) {
        fprintf(stderr, "%s", QelLastError());
        return 1;
    }
    printf("%s\n", output);
    return 0;
}
