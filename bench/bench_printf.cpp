// Printf analysis benchmark. Three commands, each its own process so that each peak memory figure
// belongs to one thing only (.ci/bench.sh runs them and prints the table):
//
//   qel_bench_printf gen     --cores N --region BYTES --slot BYTES --out FILE
//       writes a print workspace image whose every slot holds a record; prints records= and bytes=
//   qel_bench_printf analyse --dump FILE --name NAME --out-dir DIR [--reps N]
//       copies FILE to NAME_workspace.data in the working directory and analyses it into
//       DIR/NAME.txt with PrintAnalysisValue, N times; prints the median and best time and the peak
//       memory the analysis added to the process
//   qel_bench_printf floor   --cores N --region BYTES --slot BYTES --out FILE [--reps N] [--with to_chars]
//                            [--dump FILE [--delete-copy]]
//       renders the same records into FILE as a user would without the analysis: with snprintf alone,
//       or (--with to_chars) with a std::to_chars loop writing straight into the output buffer; the
//       text is the analysis's byte for byte; with --dump, first reads the dump's bytes, as a user
//       must to get at the records; prints the same figures. --delete-copy makes the floor of the
//       work the analysis is required to do: the dump is copied to FILE.copy before the clock starts,
//       as analyse copies it, and that copy is read and, after the text is written, deleted
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "printf_workload.h"
#include "qel_profiling.h"

namespace qel_bench {
namespace {

Shape ShapeFromFlags(int argc, char** argv)
{
    Shape s;
    s.cores = static_cast<uint32_t>(FlagU64(argc, argv, "--cores", s.cores));
    s.regionBytes = static_cast<uint32_t>(FlagU64(argc, argv, "--region", s.regionBytes));
    s.slotBytes = static_cast<uint32_t>(FlagU64(argc, argv, "--slot", s.slotBytes));
    return s;
}

int Gen(int argc, char** argv)
{
    Shape shape = ShapeFromFlags(argc, argv);
    std::string out = Flag(argc, argv, "--out", "");
    if (out.empty() || shape.regionBytes < CORE_HEAD_BYTES + shape.slotBytes || shape.slotBytes % 8 != 0) {
        std::fprintf(stderr, "gen: need --out and a region that holds at least one 8-byte aligned slot\n");
        return 2;
    }
    std::vector<uint8_t> image = EncodeWorkspace(shape);
    if (image.empty() || !WriteFile(out, image.data(), image.size())) {
        std::fprintf(stderr, "gen: cannot build or write %s\n", out.c_str());
        return 1;
    }
    Result("records", shape.Records());
    Result("bytes", static_cast<uint64_t>(image.size()));
    return 0;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int Analyse(int argc, char** argv)
{
    std::string dump = Flag(argc, argv, "--dump", "");
    std::string name = Flag(argc, argv, "--name", "bench");
    std::string outDir = Flag(argc, argv, "--out-dir", "");
    uint64_t reps = FlagU64(argc, argv, "--reps", 3);
    if (dump.empty() || outDir.empty() || reps == 0) {
        std::fprintf(stderr, "analyse: need --dump and --out-dir\n");
        return 2;
    }
    const std::string workspace = name + "_workspace.data";
    uint64_t base = 0;
    std::vector<double> times;
    for (uint64_t r = 0; r < reps; ++r) {
        if (!CopyFile(dump, workspace)) {
            std::fprintf(stderr, "analyse: cannot copy %s\n", dump.c_str());
            return 1;
        }
        if (r == 0) {
            base = StatusBytes("VmHWM");
        }
        double t0 = Now();
        try {
            PrintAnalysisValue(name, outDir, false);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "analyse: the analysis failed:\n%s\n", e.what());
            return 1;
        }
        times.push_back(Now() - t0);
        if (Exists(workspace)) {
            std::fprintf(stderr, "analyse: a successful analysis left %s behind\n", workspace.c_str());
            return 1;
        }
    }
    ReportRun(times, base);
    return 0;
}

// The floors' reading: the bytes of `dump` through `buffer` (reused, so no fresh memory is touched),
// what a user's program must at least do to get at the records it renders. False on any error.
bool ReadDump(const std::string& dump, std::vector<char>* buffer)
{
    const int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n;
    while ((n = ::read(fd, buffer->data(), buffer->size())) > 0) {
    }
    return ::close(fd) == 0 && n == 0;
}

// The to_chars floor's writing: each record's text straight into `buffer` (room for 1 MiB and the
// most text of any record), written to `out` in pieces of about 1 MiB.
bool WriteWithToChars(const std::vector<Record>& records, const std::string& out, std::vector<char>* buffer)
{
    FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    constexpr size_t PIECE = 1u << 20;
    bool ok = true;
    char* begin = buffer->data();
    char* at = begin;
    for (const Record& rec : records) {
        at = CharsRenderer::Render(rec, at);
        const size_t n = static_cast<size_t>(at - begin);
        if (n >= PIECE) {
            ok = ok && std::fwrite(begin, 1, n, f) == n;
            at = begin;
        }
    }
    const size_t n = static_cast<size_t>(at - begin);
    ok = ok && std::fwrite(begin, 1, n, f) == n;
    return (std::fclose(f) == 0) && ok;
}

// The snprintf floor's writing: each record's text appended to `text`, written in pieces of 1 MiB.
bool WriteWithSnprintf(const std::vector<Record>& records, const std::string& out, std::string* text)
{
    FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    FloorRenderer renderer;
    bool ok = true;
    for (const Record& rec : records) {
        renderer.Render(rec, text);
        if (text->size() >= (1u << 20)) {
            ok = ok && std::fwrite(text->data(), 1, text->size(), f) == text->size();
            text->clear();
        }
    }
    ok = ok && std::fwrite(text->data(), 1, text->size(), f) == text->size();
    text->clear();
    return (std::fclose(f) == 0) && ok;
}

int Floor(int argc, char** argv)
{
    Shape shape = ShapeFromFlags(argc, argv);
    std::string out = Flag(argc, argv, "--out", "");
    uint64_t reps = FlagU64(argc, argv, "--reps", 3);
    const std::string with = Flag(argc, argv, "--with", "snprintf");
    const std::string dump = Flag(argc, argv, "--dump", "");
    bool deleteCopy = false;
    for (int i = 2; i < argc; ++i) {
        deleteCopy = deleteCopy || std::string(argv[i]) == "--delete-copy";
    }
    if (out.empty() || reps == 0 || (with != "snprintf" && with != "to_chars") || (deleteCopy && dump.empty())) {
        std::fprintf(stderr, "floor: need --out, --with snprintf or to_chars, and --dump with --delete-copy\n");
        return 2;
    }
    const std::string read = deleteCopy ? dump + ".copy" : dump;
    // The values are made before the clock starts: the floor measures formatting and writing only.
    std::vector<Record> records;
    records.reserve(shape.Records());
    size_t largest = 0;
    for (uint32_t core = 0; core < shape.cores; ++core) {
        for (uint32_t slot = 0; slot < shape.SlotsPerCore(); ++slot) {
            records.push_back(MakeRecord(core, slot));
            largest = std::max(largest, CharsRenderer::MaxBytes(records.back()));
        }
    }
    const uint64_t base = StatusBytes("VmHWM");
    std::vector<double> times;
    std::string text;
    text.reserve(2u << 20);
    std::vector<char> buffer(with == "to_chars" ? (1u << 20) + largest : 0);
    // The analysis reads its dump through a window of this size too.
    std::vector<char> readBuffer(dump.empty() ? 0 : (1u << 18));
    for (uint64_t r = 0; r < reps; ++r) {
        if (deleteCopy && !CopyFile(dump, read)) {
            std::fprintf(stderr, "floor: cannot copy %s\n", dump.c_str());
            return 1;
        }
        double t0 = Now();
        if (!dump.empty() && !ReadDump(read, &readBuffer)) {
            std::fprintf(stderr, "floor: cannot read %s\n", read.c_str());
            return 1;
        }
        bool ok = with == "to_chars" ? WriteWithToChars(records, out, &buffer) : WriteWithSnprintf(records, out, &text);
        ok = (!deleteCopy || std::remove(read.c_str()) == 0) && ok;
        times.push_back(Now() - t0);
        if (!ok) {
            std::fprintf(stderr, "floor: cannot write %s or delete %s\n", out.c_str(), read.c_str());
            return 1;
        }
    }
    ReportRun(times, base);
    return 0;
}

}  // namespace
}  // namespace qel_bench

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen") return qel_bench::Gen(argc, argv);
    if (cmd == "analyse") return qel_bench::Analyse(argc, argv);
    if (cmd == "floor") return qel_bench::Floor(argc, argv);
    std::fprintf(stderr, "usage: %s gen|analyse|floor [flags] (see the head of bench_printf.cpp)\n", argv[0]);
    return 2;
}
