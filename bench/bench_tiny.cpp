// Tiny case benchmark: the `add` example end to end with run_kernel, against host programs that do
// the least the same result needs. Commands (.ci/bench.sh runs them):
//
//   qel_bench_tiny bare --name NAME --blocks N
//       the bare host, run in the case's directory: reads kernel_meta/x.bin and y.bin, loads
//       kernel_meta/NAME.o with dlopen, runs its kernel NAME(x, y, z, print workspace) on N threads,
//       each as one block, and writes output/z.bin and the print workspace to NAME_bare_workspace.data
//   qel_bench_tiny floor --name NAME --blocks N [--isolate 1]
//       the floor of what the tool's design must do, run in the case's directory: reads and parses
//       kernel_meta/NAME.json and NAME.cfg, reads the inputs the configuration names, stages each
//       through a host buffer into device memory, runs the kernel's N blocks on threads, copies the
//       output back through a host buffer, writes the output file the configuration names and the
//       printf text (formatted from the output's values with snprintf, the same text run_kernel
//       writes) to standard output and to NAME_floor.txt. With --isolate 1 the blocks run in a
//       device process of its own, as the simulated device's do: started first thing with
//       posix_spawn (this program again, "floor-device"), device memory a memory file mapped at one
//       address in both processes, one message for the launch and one for its end.
//   qel_bench_tiny pairs --pairs N --dir DIR --a "CMD ..." --b "CMD ..." [--a-env "NAME=VALUE ..."]
//                        [--b-env "NAME=VALUE ..."]
//       runs the two commands in turn in DIR (A B A B ...), N times each, standard output and error
//       thrown away, and prints one line "pair=A_SECONDS B_SECONDS" per pair: the wall time of each
//       process from its start to its exit. The command words are split at blanks; no shell runs
//       (and no `env`, whose own start would count: --a-env and --b-env add to a side's environment).
//
// The hosts here run their kernel in their own process (or the floor's own device process), so the
// runtime they use for the print workspace must not start a device process of its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runtime/qel_sim_control.h"
#include "runtime/rt.h"

extern char** environ;

namespace qel_bench {
namespace {

// The print workspace of the `add` case (its descriptor's one workspace).
constexpr uint64_t PRINT_WORKSPACE_BYTES = 16384;

bool ReadWhole(const std::string& path, std::vector<char>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

using Kernel = void (*)(void*, void*, void*, void*);

// Loads kernel_meta/NAME.o and its kernel NAME; null (with a line on standard error) when it cannot.
Kernel LoadKernel(const char* who, const std::string& name, void** handle)
{
    const std::string object = "kernel_meta/" + name + ".o";
    *handle = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    Kernel kernel = *handle == nullptr ? nullptr : reinterpret_cast<Kernel>(dlsym(*handle, name.c_str()));
    if (kernel == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s from %s: %s\n", who, name.c_str(), object.c_str(), dlerror());
    }
    return kernel;
}

// The runtime's device memory for the kernel's printf, which wants its workspace there.
void* PrintWorkspace(const char* who)
{
    void* workspace = nullptr;
    if (rtSetDevice(0) != 0 || rtMalloc(&workspace, PRINT_WORKSPACE_BYTES, RT_MEMORY_HBM, 0) != 0) {
        std::fprintf(stderr, "%s: cannot get the print workspace\n", who);
        return nullptr;
    }
    return workspace;
}

// A launch of the `add` kernel: its first three argument slots (the inputs and the output; the fourth,
// the print workspace, belongs to the process that runs the blocks) and the block count. The floor's
// device process gets it as its one launch message.
struct Launch {
    uint64_t slots[3];
    uint32_t blocks;
};

// Runs the launch's blocks on threads, each one block of the kernel.
void RunBlocks(Kernel kernel, const Launch& launch, void* workspace)
{
    std::vector<std::thread> threads;
    threads.reserve(launch.blocks);
    for (uint32_t b = 0; b < launch.blocks; ++b) {
        threads.emplace_back([&, b]() {
            qelSimSetHostBlock(b, launch.blocks);
            kernel(reinterpret_cast<void*>(launch.slots[0]), reinterpret_cast<void*>(launch.slots[1]),
                   reinterpret_cast<void*>(launch.slots[2]), workspace);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

int Bare(int argc, char** argv)
{
    const std::string name = Flag(argc, argv, "--name", "add");
    const uint32_t blocks = static_cast<uint32_t>(FlagU64(argc, argv, "--blocks", 8));
    std::vector<char> x;
    std::vector<char> y;
    if (blocks == 0 || !ReadWhole("kernel_meta/x.bin", &x) || !ReadWhole("kernel_meta/y.bin", &y) ||
        x.size() != y.size()) {
        std::fprintf(stderr, "bare: need kernel_meta/x.bin and y.bin of one size, and --blocks > 0\n");
        return 2;
    }
    ::setenv("QEL_SIM_ISOLATE", "0", 1);
    void* handle = nullptr;
    Kernel kernel = LoadKernel("bare", name, &handle);
    // The kernel's printf wants its workspace in device memory; everything else is plain memory.
    void* workspace = kernel == nullptr ? nullptr : PrintWorkspace("bare");
    if (workspace == nullptr) {
        return 1;
    }
    std::vector<char> z(x.size());
    Launch launch;
    launch.slots[0] = reinterpret_cast<uint64_t>(x.data());
    launch.slots[1] = reinterpret_cast<uint64_t>(y.data());
    launch.slots[2] = reinterpret_cast<uint64_t>(z.data());
    launch.blocks = blocks;
    RunBlocks(kernel, launch, workspace);
    const bool ok = WriteFile("output/z.bin", z.data(), z.size()) &&
                    WriteFile(name + "_bare_workspace.data", workspace, PRINT_WORKSPACE_BYTES);
    (void)rtFree(workspace);
    (void)rtDeviceReset(0);
    dlclose(handle);
    return ok ? 0 : 1;
}

// --- the floor of the design --------------------------------------------------------------------

// Where the floor's device memory sits in both of its processes (a range the runtime's own arena does
// not use), how much there is, and the descriptors its device process gets.
constexpr uintptr_t FLOOR_DEVICE_BASE = 0x6f0000000000ull;
constexpr uint64_t FLOOR_DEVICE_BYTES = 1u << 20;
constexpr int FLOOR_SOCKET_FD = 3;
constexpr int FLOOR_MEMORY_FD = 4;

bool SendAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// False at the end of the socket or an error.
bool ReceiveAll(int fd, void* data, size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The floor's device process: maps the host's device memory at its address, loads the kernel, and
// runs every launch that arrives until the host's socket ends.
int FloorDevice(int argc, char** argv)
{
    const std::string name = Flag(argc, argv, "--name", "add");
    void* at = mmap(reinterpret_cast<void*>(FLOOR_DEVICE_BASE), FLOOR_DEVICE_BYTES, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, FLOOR_MEMORY_FD, 0);
    if (at != reinterpret_cast<void*>(FLOOR_DEVICE_BASE)) {
        std::fprintf(stderr, "floor-device: cannot map the device memory at its address\n");
        return 1;
    }
    ::setenv("QEL_SIM_ISOLATE", "0", 1);
    void* handle = nullptr;
    Kernel kernel = LoadKernel("floor-device", name, &handle);
    void* workspace = kernel == nullptr ? nullptr : PrintWorkspace("floor-device");
    if (workspace == nullptr) {
        return 1;
    }
    Launch launch;
    while (ReceiveAll(FLOOR_SOCKET_FD, &launch, sizeof(launch))) {
        RunBlocks(kernel, launch, workspace);
        const char done = 0;
        if (!SendAll(FLOOR_SOCKET_FD, &done, 1)) {
            break;
        }
    }
    return 0;
}

struct FloorCase {
    uint32_t blocks = 0;
    std::string object;
    std::vector<std::string> inputs;
    std::string output;
    uint64_t outputBytes = 0;
};

// The case's descriptor (kernel_meta/NAME.json) and configuration (NAME.cfg), parsed for what the
// floor uses.
bool ReadFloorCase(const std::string& name, FloorCase* c)
{
    std::vector<char> descriptor;
    std::vector<char> config;
    if (!ReadWhole("kernel_meta/" + name + ".json", &descriptor) ||
        !ReadWhole("kernel_meta/" + name + ".cfg", &config)) {
        return false;
    }
    nlohmann::json d = nlohmann::json::parse(descriptor.begin(), descriptor.end(), nullptr, false);
    nlohmann::json k = nlohmann::json::parse(config.begin(), config.end(), nullptr, false);
    if (d.is_discarded() || k.is_discarded()) {
        return false;
    }
    try {
        c->blocks = d.at("blockDim").get<uint32_t>();
        c->object = d.at("binFileName").get<std::string>() + d.at("binFileSuffix").get<std::string>();
        for (const nlohmann::json& path : k.at("inputs").at("data")) {
            c->inputs.push_back(path.get<std::string>());
        }
        c->output = k.at("outputs").at("data").at(0).get<std::string>();
        c->outputBytes = k.at("outputs").at("size").at(0).get<uint64_t>();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return c->blocks > 0 && c->inputs.size() == 2 && c->object == name + ".o";
}

// The text the `add` kernel's printf records make: its first line, then four values of each block.
std::string AddText(const float* z, uint32_t blocks, uint32_t perBlock)
{
    std::string text;
    char line[1024];
    std::snprintf(line, sizeof(line), "add: %d blocks of %d floats\n", static_cast<int>(blocks),
                  static_cast<int>(perBlock));
    text += line;
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint32_t first = b * perBlock;
        std::snprintf(line, sizeof(line), "block %d: z[%d..%d] = %f %f %f %f\n", static_cast<int>(b),
                      static_cast<int>(first), static_cast<int>(first + 3), static_cast<double>(z[first]),
                      static_cast<double>(z[first + 1]), static_cast<double>(z[first + 2]),
                      static_cast<double>(z[first + 3]));
        text += line;
    }
    return text;
}

// Starts the floor's device process on the memory file `memory`; the host's end of its socket, or -1.
int StartFloorDevice(const std::string& name, int memory, pid_t* pid)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    // Sources above the targets, so that no dup2 of the file actions overwrites another's source.
    const int childSocket = fcntl(pair[1], F_DUPFD_CLOEXEC, 16);
    const int childMemory = fcntl(memory, F_DUPFD_CLOEXEC, 16);
    close(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childSocket, FLOOR_SOCKET_FD);
    posix_spawn_file_actions_adddup2(&actions, childMemory, FLOOR_MEMORY_FD);
    std::string program = "/proc/self/exe";
    std::string command = "floor-device";
    std::string flag = "--name";
    std::string value = name;
    char* args[] = {&program[0], &command[0], &flag[0], &value[0], nullptr};
    const int rc = childSocket >= 0 && childMemory >= 0
                       ? posix_spawn(pid, program.c_str(), &actions, nullptr, args, environ)
                       : errno;
    posix_spawn_file_actions_destroy(&actions);
    if (childSocket >= 0) {
        close(childSocket);
    }
    if (childMemory >= 0) {
        close(childMemory);
    }
    if (rc != 0) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

int Floor(int argc, char** argv)
{
    const std::string name = Flag(argc, argv, "--name", "add");
    const bool isolate = FlagU64(argc, argv, "--isolate", 0) != 0;
    ::setenv("QEL_SIM_ISOLATE", "0", 1);
    // The device process starts first, so that its start overlaps everything up to the launch.
    char* device = nullptr;
    int socket = -1;
    pid_t pid = 0;
    if (isolate) {
        const int memory = memfd_create("qel_bench_floor", MFD_CLOEXEC);
        void* at = memory < 0 || ftruncate(memory, static_cast<off_t>(FLOOR_DEVICE_BYTES)) != 0
                       ? MAP_FAILED
                       : mmap(reinterpret_cast<void*>(FLOOR_DEVICE_BASE), FLOOR_DEVICE_BYTES, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED_NOREPLACE, memory, 0);
        socket = at == reinterpret_cast<void*>(FLOOR_DEVICE_BASE) ? StartFloorDevice(name, memory, &pid) : -1;
        if (memory >= 0) {
            close(memory);
        }
        if (socket < 0) {
            std::fprintf(stderr, "floor: cannot start the device process\n");
            return 1;
        }
        device = static_cast<char*>(at);
    } else {
        void* at = mmap(nullptr, FLOOR_DEVICE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        device = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
    }
    FloorCase c;
    std::vector<char> inputs[2];
    if (device == nullptr || !ReadFloorCase(name, &c) || !ReadWhole(c.inputs[0], &inputs[0]) ||
        !ReadWhole(c.inputs[1], &inputs[1]) || inputs[0].size() != c.outputBytes ||
        inputs[1].size() != c.outputBytes || 3 * ((c.outputBytes + 4095) / 4096 * 4096) > FLOOR_DEVICE_BYTES ||
        c.outputBytes / sizeof(float) / c.blocks < 4) {
        std::fprintf(stderr, "floor: need the case's descriptor, configuration and inputs of its output's size\n");
        return 2;
    }
    // Each input through a host staging buffer into device memory, each buffer page aligned.
    const uint64_t stride = (c.outputBytes + 4095) / 4096 * 4096;
    for (int i = 0; i < 2; ++i) {
        std::vector<char> host(inputs[i]);
        std::memcpy(device + i * stride, host.data(), host.size());
    }
    Launch launch;
    for (int i = 0; i < 3; ++i) {
        launch.slots[i] = reinterpret_cast<uint64_t>(device + i * stride);
    }
    launch.blocks = c.blocks;
    void* handle = nullptr;
    void* workspace = nullptr;
    if (isolate) {
        char done = 1;
        if (!SendAll(socket, &launch, sizeof(launch)) || !ReceiveAll(socket, &done, 1)) {
            std::fprintf(stderr, "floor: the device process ended before the launch's end\n");
            return 1;
        }
    } else {
        Kernel kernel = LoadKernel("floor", name, &handle);
        workspace = kernel == nullptr ? nullptr : PrintWorkspace("floor");
        if (workspace == nullptr) {
            return 1;
        }
        RunBlocks(kernel, launch, workspace);
    }
    // The output back through a host staging buffer into the caller's buffer, then the files.
    std::vector<char> host(device + 2 * stride, device + 2 * stride + c.outputBytes);
    std::vector<char> output(host);
    std::vector<float> z(c.outputBytes / sizeof(float));
    std::memcpy(z.data(), output.data(), z.size() * sizeof(float));
    const std::string text = AddText(z.data(), c.blocks, static_cast<uint32_t>(z.size() / c.blocks));
    const bool ok = WriteFile(c.output, output.data(), output.size()) &&
                    WriteFile(name + "_floor.txt", text.data(), text.size()) &&
                    std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (isolate) {
        close(socket);  // the device process ends with its socket
    } else {
        (void)rtFree(workspace);
        (void)rtDeviceReset(0);
        dlclose(handle);
    }
    return ok ? 0 : 1;
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Wall seconds of one run of `words` from spawn to exit, with `env` (NAME=VALUE words) added to the
// environment; -1 when it cannot start or fails.
double TimeOnce(const std::vector<std::string>& words, const std::vector<std::string>& env)
{
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& w : words) {
        args.push_back(const_cast<char*>(w.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double t0 = Now();
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    const double t1 = Now();
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? t1 - t0 : -1;
}

int Pairs(int argc, char** argv)
{
    const uint64_t pairs = FlagU64(argc, argv, "--pairs", 5);
    const std::string dir = Flag(argc, argv, "--dir", ".");
    const std::vector<std::string> a = Words(Flag(argc, argv, "--a", ""));
    const std::vector<std::string> b = Words(Flag(argc, argv, "--b", ""));
    const std::vector<std::string> aEnv = Words(Flag(argc, argv, "--a-env", ""));
    const std::vector<std::string> bEnv = Words(Flag(argc, argv, "--b-env", ""));
    if (a.empty() || b.empty() || pairs == 0 || ::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "pairs: need --a, --b, --pairs > 0 and an existing --dir\n");
        return 2;
    }
    for (uint64_t i = 0; i < pairs; ++i) {
        const double ta = TimeOnce(a, aEnv);
        const double tb = TimeOnce(b, bEnv);
        if (ta < 0 || tb < 0) {
            std::fprintf(stderr, "pairs: %s failed\n", (ta < 0 ? a : b)[0].c_str());
            return 1;
        }
        std::printf("pair=%.6f %.6f\n", ta, tb);
    }
    return 0;
}

}  // namespace
}  // namespace qel_bench

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "bare") return qel_bench::Bare(argc, argv);
    if (cmd == "floor") return qel_bench::Floor(argc, argv);
    if (cmd == "floor-device") return qel_bench::FloorDevice(argc, argv);
    if (cmd == "pairs") return qel_bench::Pairs(argc, argv);
    std::fprintf(stderr, "usage: %s bare|floor|pairs [flags] (see the head of bench_tiny.cpp)\n", argv[0]);
    return 2;
}
