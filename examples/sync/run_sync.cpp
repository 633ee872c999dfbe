// run_sync: runs the `sync` example case through the library's staging interface, because it needs
// L2 mode, which no case configuration key switches on. Run it from the example's directory; it
// stages what ./kernel_meta/sync.cfg describes, with SaveEnableL2(true), prints the device printf
// text and writes ./output/out.bin. A failure prints the library's fatal text and returns 1.
#include <qel_profiling.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
constexpr uint32_t TYPE_TENSOR = 0;
constexpr uint64_t INPUT_BYTES = 256;
constexpr uint64_t OUTPUT_BYTES = 144;
constexpr uint32_t PRINT_WORKSPACE_INDEX = 1;

std::vector<char> ReadInput(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
        bytes.clear();
    }
    return bytes;
}

void Run()
{
    std::vector<char> input = ReadInput("./kernel_meta/in.bin");
    if (input.size() < INPUT_BYTES) {
        throw std::runtime_error("./kernel_meta/in.bin is missing or shorter than 256 bytes");
    }
    std::vector<char> output(OUTPUT_BYTES);

    // Every staging call is made once per run, in the case runner's order; empty lists take count 0.
    BuildBinPath("./kernel_meta/sync");
    SaveEnableL2(true);
    SaveCoreTypeInfo(false);
    SaveDumpPrintInfo(true, PRINT_WORKSPACE_INDEX);
    const uint32_t kinds[] = {TYPE_TENSOR};
    SaveTensorVarList(kinds, 1);
    SaveInputScalarValueUint(nullptr, 0);
    SaveInputScalarValueInt(nullptr, 0);
    SaveInputScalarValueDouble(nullptr, 0);
    SaveInputScalarValue(nullptr, 0);
    SaveFtValueUint(nullptr, 0);
    SaveFtValueInt(nullptr, 0);
    SaveFtValueDouble(nullptr, 0);
    SaveFtValue(nullptr, 0);
    SaveFlowTableTensor(0, nullptr, nullptr);
    const uint32_t needInit[] = {1};
    SaveOutputNeedInitList(needInit, 1);

    const uint64_t inputSizes[] = {INPUT_BYTES};
    const uint64_t outputSizes[] = {OUTPUT_BYTES};
    const uint32_t ioNum[] = {1, 1};
    const void* inputs[] = {input.data()};
    void* outputs[] = {output.data()};
    InitAndReadAndExecute(inputSizes, outputSizes, ioNum, inputs, outputs);

    // The dump is ./sync_workspace.data; the text goes to the screen and to the runner's default place.
    PrintAnalysisValue("sync", "./kernel_meta/sync_printf.data", true);

    std::ofstream result("./output/out.bin", std::ios::binary | std::ios::trunc);
    result.write(output.data(), static_cast<std::streamsize>(output.size()));
    if (!result.good()) {
        throw std::runtime_error("cannot write ./output/out.bin");
    }
}
}  // namespace

int main()
{
    try {
        Run();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
        return 1;
    }
    std::cout.flush();
    return 0;
}
