// The run report page (see run_report.h and QelWriteRunReport in qel_profiling.h).
//
// The page is plain HTML with inline CSS, hand-written SVG for the heatmaps, histograms and the
// timeline, and a few lines of inline script for the hover read-outs: no library, nothing loaded
// from anywhere, so it opens from a file anywhere and stays small. Each heatmap cell is an SVG
// rect that carries its place and figures as data attributes (data-r, data-c, data-n, data-max),
// so that tests read the drawing back from the DOM.
#include "run_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis_printf_data.h"
#include "case_report.h"
#include "element_types.h"
#include "expect_report.h"
#include "files.h"
#include "logging/logging.h"
#include "output_compare.h"
#include "profile_report.h"
#include "qel_profiling.h"

namespace qel_profiling {
namespace {

using nlohmann::json;

// What the page shows at most of texts that can be long; the files hold the rest.
constexpr uint64_t MAX_PRINTF_BYTES = 2u << 20;
// Lines past this number are left off the page and a note gives the total. The count of findings
// above the list still covers all of them.
constexpr size_t MAX_MESSAGE_LINES = 2000;
// TimelineSvg counts a span against this limit only after the window test, so spans outside the
// drawn time use up none of it.
constexpr size_t MAX_PROFILE_SPANS = 20000;
// Sixteen rows of sixteen bytes in the hex view of RawBytesText.
constexpr uint64_t RAW_BYTES_SHOWN = 256;
// Pixels of the drawings.
constexpr double HEATMAP_PIXELS = 512;
// The timeline's plot is what is left of this width after the labels and a 10 pixel margin: 960 -
// 110 - 10 = 840 pixels.
constexpr double TIMELINE_WIDTH = 960;
constexpr double TRACK_HEIGHT = 18;
constexpr double LABEL_WIDTH = 110;

// ---- text ----

// `text` as valid UTF-8: bytes that are not stand for the code point of the same value, as in all
// of the library's reports.
std::string Utf8(const std::string& text) { return json::parse(JsonQuote(text)).get<std::string>(); }

// Text from outside goes through here before it joins the page, as element content or inside a
// quoted attribute, which is why both kinds of quote are replaced too. Working byte by byte is
// enough: in the UTF-8 that Utf8 returns, the bytes of a multi-byte character are 0x80 or above
// and match none of the cases. "a<b" becomes "a&lt;b".
std::string Html(const std::string& text)
{
    const std::string valid = Utf8(text);
    std::string out;
    out.reserve(valid.size() + valid.size() / 8);
    for (char c : valid) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string Fixed(double value, int decimals)
{
    // snprintf writes at most 63 characters and the closing null here, whatever the value and the
    // number of decimals.
    char text[64];
    (void)std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string Count(uint64_t n) { return std::to_string(n); }

// Gives the exact count, followed from 1024 on by a rounded figure in a binary unit. 1536 gives
// "1536 bytes (1.5 KiB)".
std::string Bytes(uint64_t n)
{
    if (n < 1024) {
        return std::to_string(n) + " bytes";
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    // Starts one before the first unit. The loop runs at least once, because n is 1024 or more
    // here, so units[unit] is a valid index afterwards. It stops at TiB, so larger values stay in
    // TiB with a number above 1024.
    int unit = -1;
    while (v >= 1024 && unit < 3) {
        v /= 1024, ++unit;
    }
    return std::to_string(n) + " bytes (" + Fixed(v, 1) + " " + units[unit] + ")";
}

// {2, 3, 4} gives "2 x 3 x 4"; an empty shape gives an empty text.
std::string ShapeText(const std::vector<uint64_t>& shape)
{
    std::string text;
    for (uint64_t d : shape) {
        text += (text.empty() ? "" : " x ") + std::to_string(d);
    }
    return text;
}

// ---- the request ----

struct OutputPlace {
    // Matched with the index of an output in the case report. A non-empty file replaces the
    // configured path as the place the bytes are read from, while the heading and the lookup of
    // the expectation keep the configured path.
    uint64_t index;
    std::string file;
};

// The caller's description of the run after its checks. The defaults stand for members the JSON
// leaves out, so the section writers can tell "not given" from a real value.
struct Request {
    std::string name;
    bool ok = true;
    // Stays null unless the JSON gives an object. json::value throws on anything else, so readers
    // test is_object() first.
    json error;
    // Negative means not measured; the page then leaves out the run time.
    double seconds = -1;
    json checks = json::array();
    std::vector<std::string> messages;
    // Separates a run whose standard error was caught and held no lines from one where it was not
    // caught; the page words the two cases differently.
    bool messagesCaught = false;
    bool printfDecoded = false;
    std::string printfFile;
    // Taken over unchecked. PrintfSection tests its form and its byte count before using it, and
    // shows the text undivided when they do not fit.
    json printfRegions;
    std::string profile;
    std::vector<OutputPlace> outputs;
};

// An absent member and a null one both give "", so callers need not tell them apart. A member of
// another type is a fatal error that names the key.
std::string StringMember(const json& object, const char* key)
{
    if (!object.contains(key) || object.at(key).is_null()) {
        return "";
    }
    CHECK(object.at(key).is_string()) << "the run report's \"" << key << "\" must be a text";
    return object.at(key).get<std::string>();
}

// Only some members are strict: the document must be an object, "case" must be a non-empty text,
// "ok" must be a boolean and each entry of "outputs" needs an unsigned index. Other members of an
// unexpected type, such as a "seconds" that is a text, are passed over and keep their defaults.
Request ReadRequest(const std::string& runJson)
{
    json doc;
    try {
        doc = json::parse(runJson);
    } catch (const json::exception& e) {
        // LOG(FATAL) throws, so the checks below are not reached with a document that failed to
        // parse.
        LOG(FATAL) << "the description of the run is not valid JSON: " << e.what();
    }
    CHECK(doc.is_object()) << "the description of the run must be a JSON object";
    Request r;
    r.name = StringMember(doc, "case");
    CHECK(!r.name.empty()) << "the description of the run needs \"case\", the case name";
    if (doc.contains("ok")) {
        CHECK(doc.at("ok").is_boolean()) << "the run report's \"ok\" must be true or false";
        r.ok = doc.at("ok").get<bool>();
    }
    if (doc.contains("error") && doc.at("error").is_object()) {
        r.error = doc.at("error");
    }
    if (doc.contains("seconds") && doc.at("seconds").is_number()) {
        r.seconds = doc.at("seconds").get<double>();
    }
    if (doc.contains("checks") && doc.at("checks").is_array()) {
        r.checks = doc.at("checks");
    }
    if (doc.contains("messages") && doc.at("messages").is_array()) {
        // Set even for an empty list: the run was listened to and said nothing.
        r.messagesCaught = true;
        for (const json& line : doc.at("messages")) {
            if (line.is_string()) {
                r.messages.push_back(line.get<std::string>());
            }
        }
    }
    if (doc.contains("printf") && doc.at("printf").is_object()) {
        // The mere presence of the object means the text was decoded. An empty file name then
        // means that it was not kept, which PrintfSection reports separately.
        r.printfDecoded = true;
        r.printfFile = StringMember(doc.at("printf"), "file");
        if (doc.at("printf").contains("regions")) {
            r.printfRegions = doc.at("printf").at("regions");
        }
    }
    r.profile = StringMember(doc, "profile");
    if (doc.contains("outputs") && doc.at("outputs").is_array()) {
        for (const json& o : doc.at("outputs")) {
            CHECK(o.is_object() && o.contains("index") && o.at("index").is_number_unsigned())
                << "each of the run report's \"outputs\" needs \"index\" and \"file\"";
            r.outputs.push_back({o.at("index").get<uint64_t>(), StringMember(o, "file")});
        }
    }
    return r;
}

// ---- one output against its expectation ----

struct Heatmap {
    uint64_t rows = 0;  // of the output's 2-D view
    uint64_t cols = 0;
    uint64_t cellRows = 1;  // elements per cell, down and across
    uint64_t cellCols = 1;
    uint64_t gridRows = 0;
    uint64_t gridCols = 0;
    std::vector<double> maxAbs;  // per cell, -1 while no known error
    std::vector<uint64_t> mismatches;
    std::vector<uint8_t> unknown;  // a mismatch whose error is no number (NaN against a value)
};

// Counts the compared elements by the power of ten of their absolute error. Decade d sits at array
// index d - LOW, so 1e-3 is at -3 + 30 = 27. The first and last decades also take what lies beyond
// them.
struct Histogram {
    static constexpr int LOW = -30;  // decades of |got - want|, 1e-30 to 1e38 and beyond
    static constexpr int HIGH = 39;
    uint64_t exact = 0;
    uint64_t notNumber = 0;
    uint64_t passing[HIGH - LOW + 1] = {};
    uint64_t failing[HIGH - LOW + 1] = {};
};

// Folds the output into two dimensions and sizes the grid drawn over it. It must run before the
// comparison, because the observer in OutputSection divides by cols and writes into the per-cell
// lists allocated here.
void Shape2D(const std::vector<uint64_t>& shape, uint64_t count, Heatmap* map)
{
    if (shape.size() >= 2) {
        // The last dimension becomes the columns and the others are folded into rows: shape {2, 3,
        // 4} with 24 elements gives 6 rows of 4. The max() below avoids dividing by a last
        // dimension of 0.
        map->cols = shape.back();
        map->rows = count / std::max<uint64_t>(map->cols, 1);
    } else {
        // With no usable shape the elements are laid out in rows of a fixed length, or in one
        // shorter row when there are fewer. At least one column is kept, even for no elements, so
        // that indices can be divided by cols.
        map->cols = std::max<uint64_t>(1, std::min(count, DEFAULT_ROW_ELEMENTS));
        map->rows = (count + map->cols - 1) / map->cols;
    }
    // Rounds up, so that the grid has at most HEATMAP_MAX_CELLS cells along each side. A view that
    // already fits keeps one element per cell.
    map->cellRows = std::max<uint64_t>(1, (map->rows + HEATMAP_MAX_CELLS - 1) / HEATMAP_MAX_CELLS);
    map->cellCols = std::max<uint64_t>(1, (map->cols + HEATMAP_MAX_CELLS - 1) / HEATMAP_MAX_CELLS);
    // Rounds up again so that a partly filled last cell is counted: 10 rows at 3 per cell give 4
    // grid rows, the last one holding a single row.
    map->gridRows = (map->rows + map->cellRows - 1) / map->cellRows;
    map->gridCols = (map->cols + map->cellCols - 1) / map->cellCols;
    const size_t cells = static_cast<size_t>(map->gridRows * map->gridCols);
    // -1 lies below any absolute error, so the max() of the observer replaces it with the first
    // known one, 0 included. A cell still at -1 after the comparison met no known error.
    map->maxAbs.assign(cells, -1.0);
    map->mismatches.assign(cells, 0);
    map->unknown.assign(cells, 0);
}

// Draws one background in the colour of equality and puts rectangles only on cells with a
// difference, so the size of the drawing follows the differences and not the grid.
std::string HeatmapSvg(const Heatmap& map, uint64_t outputIndex)
{
    if (map.gridRows == 0 || map.gridCols == 0) {
        return "<p>No elements were compared.</p>";
    }
    // Whole pixels, so that neighbouring cells meet without gaps. A longer side of 100 cells gives
    // floor(5.12) = 5 pixels; a side of 4 would give 128 and is held to 32. The lower bound of 3
    // lets the drawing grow wider than HEATMAP_PIXELS.
    const double cell = std::max(3.0, std::min(32.0, std::floor(HEATMAP_PIXELS / static_cast<double>(
                                                                     std::max(map.gridRows, map.gridCols)))));
    const double left = 48, top = 22;
    const double width = left + cell * static_cast<double>(map.gridCols) + 8;
    const double height = top + cell * static_cast<double>(map.gridRows) + 8;
    // The colour of a mismatching cell follows its largest error on a log scale between the smallest
    // and the largest of those cells.
    double low = INFINITY, high = -INFINITY;
    for (size_t k = 0; k < map.maxAbs.size(); ++k) {
        // An error of 0 has no logarithm and -1 marks a cell without a known error, so both are
        // kept out of the colour range.
        if (map.mismatches[k] > 0 && map.maxAbs[k] > 0) {
            low = std::min(low, std::log10(map.maxAbs[k]));
            high = std::max(high, std::log10(map.maxAbs[k]));
        }
    }
    std::string svg;
    svg.reserve(map.maxAbs.size() * 24 + 4096);
    svg += "<svg class=\"heatmap\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width, 0) + "\" height=\"" +
           Fixed(height, 0) + "\" data-output=\"" + Count(outputIndex) + "\" data-rows=\"" + Count(map.rows) +
           "\" data-cols=\"" + Count(map.cols) + "\" data-cell-rows=\"" + Count(map.cellRows) + "\" data-cell-cols=\"" +
           Count(map.cellCols) + "\">";
    // Has no "cell" class, so the hover script passes it over.
    svg += "<rect class=\"equal\" x=\"" + Fixed(left, 0) + "\" y=\"" + Fixed(top, 0) + "\" width=\"" +
           Fixed(cell * static_cast<double>(map.gridCols), 0) + "\" height=\"" +
           Fixed(cell * static_cast<double>(map.gridRows), 0) + "\"/>";
    // Axis marks: about eight along each side, at the element index a cell starts with.
    auto ticks = [&](uint64_t cells, uint64_t per, bool across) {
        // Rounds up to keep the marks to eight or fewer: 20 cells give a step of 3 and marks at
        // cells 0, 3, 6 and so on to 18. The label is the cell number times the elements per cell,
        // so cell 3 at 4 per cell reads 12.
        const uint64_t step = std::max<uint64_t>(1, (cells + 7) / 8);
        for (uint64_t k = 0; k < cells; k += step) {
            const double at = (across ? left : top) + cell * (static_cast<double>(k) + 0.5);
            if (across) {
                svg += "<text class=\"tick\" x=\"" + Fixed(at, 1) + "\" y=\"" + Fixed(top - 6, 0) +
                       "\" text-anchor=\"middle\">" + Count(k * per) + "</text>";
            } else {
                svg += "<text class=\"tick\" x=\"" + Fixed(left - 4, 0) + "\" y=\"" + Fixed(at + 3, 1) +
                       "\" text-anchor=\"end\">" + Count(k * per) + "</text>";
            }
        }
    };
    ticks(map.gridCols, map.cellCols, true);
    ticks(map.gridRows, map.cellRows, false);
    for (uint64_t r = 0; r < map.gridRows; ++r) {
        for (uint64_t c = 0; c < map.gridCols; ++c) {
            // The same row by row numbering as in the observer of OutputSection; the two must
            // change together.
            const size_t k = static_cast<size_t>(r * map.gridCols + c);
            const uint64_t n = map.mismatches[k];
            const double worst = map.maxAbs[k];
            if (n == 0 && worst <= 0) {
                continue;  // equal everywhere: the background shows it
            }
            std::string cls;
            std::string fill;
            // The separate colour is for cells that hold mismatches but no known error above 0.
            // Once a cell has one such number it is coloured by that number, even if it also holds
            // unknown errors.
            if (n > 0 && (map.unknown[k] != 0 && worst <= 0)) {
                cls = "cell mismatch nan";
                fill = "#7b3294";
            } else if (n > 0) {
                // t runs from 0 at the smallest error to 1 at the largest, on the log scale, and
                // lightness falls from 78% to 35%. With errors 0.01, 1 and 100 the bounds are -2
                // and 2, so 1 gets t = 0.5. When the mismatching cells share one error the range
                // is empty, and t is set to 1 instead of dividing by zero.
                const double t = (high > low && worst > 0) ? (std::log10(worst) - low) / (high - low) : 1.0;
                cls = "cell mismatch";
                fill = "hsl(0,85%," + Fixed(78 - 43 * t, 0) + "%)";
            } else {
                // No mismatches but an error above 0: the differences here are all within the
                // tolerance.
                cls = "cell close";
                fill = "#9ecae1";
            }
            // data-r and data-c are grid positions, not element indices; the script multiplies
            // them by the elements per cell. A negative worst is the mark for "no known error" and
            // is written as nan.
            svg += "<rect class=\"" + cls + "\" x=\"" + Fixed(left + cell * static_cast<double>(c), 0) + "\" y=\"" +
                   Fixed(top + cell * static_cast<double>(r), 0) + "\" width=\"" + Fixed(cell, 0) + "\" height=\"" +
                   Fixed(cell, 0) + "\" fill=\"" + fill + "\" data-r=\"" + Count(r) + "\" data-c=\"" + Count(c) +
                   "\" data-n=\"" + Count(n) + "\" data-max=\"" + (worst >= 0 ? FormatNumber(worst, 4) : "nan") +
                   "\"/>";
        }
    }
    svg += "</svg>";
    return svg;
}

// Draws a bar for exact equality, then one for each decade between the lowest and highest in use,
// then one for errors that are no number. Empty decades in between are kept so that the horizontal
// axis stays even.
std::string HistogramSvg(const Histogram& h)
{
    // Started crosswise, so that first stays above last when no decade is in use and the loop that
    // adds the decade bars then does nothing.
    int first = Histogram::HIGH, last = Histogram::LOW;
    for (int d = Histogram::LOW; d <= Histogram::HIGH; ++d) {
        const int k = d - Histogram::LOW;
        if (h.passing[k] + h.failing[k] > 0) {
            first = std::min(first, d), last = std::max(last, d);
        }
    }
    struct Bar {
        std::string label;
        uint64_t pass;
        uint64_t fail;
    };
    std::vector<Bar> bars;
    // Must stay the first bar: the drawing loop recognises equality by k == 0.
    bars.push_back({"0", h.exact, 0});
    for (int d = first; d <= last; ++d) {
        const int k = d - Histogram::LOW;
        // The last decade is labelled "larger" because it is open upwards and also holds infinite
        // errors.
        bars.push_back({d == Histogram::HIGH ? "larger" : "1e" + std::to_string(d), h.passing[k], h.failing[k]});
    }
    if (h.notNumber > 0) {
        bars.push_back({"NaN", 0, h.notNumber});
    }
    // Starts at 1 so that the scale below is at least log10(2), and no bar height is divided by
    // zero when the counts are all 0.
    uint64_t most = 1;
    for (const Bar& b : bars) {
        most = std::max(most, b.pass + b.fail);
    }
    const double barWidth = 34, plot = 120, top = 10, left = 8;
    const double width = left + barWidth * static_cast<double>(bars.size()) + 8;
    std::string svg = "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width, 0) +
                      "\" height=\"" + Fixed(top + plot + 34, 0) + "\">";
    // Bar heights on a log scale of the counts, so that a few mismatches among millions show.
    const double scale = std::log10(static_cast<double>(most) + 1);
    for (size_t k = 0; k < bars.size(); ++k) {
        const Bar& b = bars[k];
        const double x = left + barWidth * static_cast<double>(k);
        const double total = static_cast<double>(b.pass + b.fail);
        // Adding 1 gives a count of 1 a visible height. With a largest count of 999 the scale is
        // 3, so a bar of 9 elements is 120 * 1 / 3 = 40 pixels high.
        const double heightAll = total > 0 ? plot * std::log10(total + 1) / scale : 0;
        // Only the whole bar follows the log scale; within it the mismatches take their plain
        // share. If 3 of those 9 elements fail, the red part is 40 * 3 / 9, about 13.3 pixels. It
        // stands on the axis with the passing part on top.
        const double heightFail = total > 0 ? heightAll * static_cast<double>(b.fail) / total : 0;
        if (b.pass > 0) {
            svg += "<rect class=\"bar " + std::string(k == 0 ? "equal" : "pass") + "\" x=\"" + Fixed(x + 3, 1) + "\" y=\"" + Fixed(top + plot - heightAll, 1) +
                   "\" width=\"" + Fixed(barWidth - 6, 1) + "\" height=\"" + Fixed(heightAll - heightFail, 1) +
                   "\" data-count=\"" + Count(b.pass) + "\"><title>" + Html(b.label) + ": " + Count(b.pass) +
                   (k == 0 ? " equal" : " within tolerance") + "</title></rect>";
        }
        if (b.fail > 0) {
            svg += "<rect class=\"bar fail\" x=\"" + Fixed(x + 3, 1) + "\" y=\"" + Fixed(top + plot - heightFail, 1) +
                   "\" width=\"" + Fixed(barWidth - 6, 1) + "\" height=\"" + Fixed(heightFail, 1) +
                   "\" data-count=\"" + Count(b.fail) + "\"><title>" + Html(b.label) + ": " + Count(b.fail) +
                   " mismatches</title></rect>";
        }
        svg += "<text class=\"tick\" x=\"" + Fixed(x + barWidth / 2, 1) + "\" y=\"" + Fixed(top + plot + 13, 0) +
               "\" text-anchor=\"middle\">" + Html(b.label) + "</text>";
        svg += "<text class=\"tick count\" x=\"" + Fixed(x + barWidth / 2, 1) + "\" y=\"" +
               Fixed(top + plot + 26, 0) + "\" text-anchor=\"middle\">" + Count(b.pass + b.fail) + "</text>";
    }
    svg += "<line class=\"axis\" x1=\"" + Fixed(left, 0) + "\" x2=\"" + Fixed(width - 8, 0) + "\" y1=\"" +
           Fixed(top + plot, 0) + "\" y2=\"" + Fixed(top + plot, 0) + "\"/></svg>";
    return svg;
}

// The expectation entry of the report that names output `index` at `path`; null when none.
const json* EntryFor(const json& expect, uint64_t index, const std::string& path)
{
    // A refused or missing expectation file counts as having no entries, so the outputs are shown
    // without a verdict. The reason is printed by RunReportHtml.
    if (!expect.value("ok", false) || !expect.contains("outputs")) {
        return nullptr;
    }
    for (const json& e : expect.at("outputs")) {
        const json& output = e.at("output");
        // An entry names its output by number or by path. Paths are compared as normalised text
        // without touching the disk, so "./out/a.bin" and "out/a.bin" match, but a relative path
        // and its absolute form do not. The first matching entry wins.
        if ((output.is_number_unsigned() && output.get<uint64_t>() == index) ||
            (output.is_string() && std::filesystem::path(output.get<std::string>()).lexically_normal() ==
                                       std::filesystem::path(path).lexically_normal())) {
            return &e;
        }
    }
    return nullptr;
}

// Up to `limit` bytes of the regular file at `path`; *size is its size (0 when it is no regular
// file or cannot be opened: a FIFO is never waited on).
std::string ReadText(const std::string& path, uint64_t limit, uint64_t* size)
{
    // O_NONBLOCK matters for the open itself: opening a FIFO for reading would otherwise wait for
    // a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    std::string why;
    *size = 0;
    if (fd < 0) {
        return text;
    }
    struct stat info = {};
    // The type is asked of the open descriptor, not of the path, so the answer holds for the very
    // file that is read below.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        *size = static_cast<uint64_t>(info.st_size);
        // *size keeps the full size while the text is held to the limit; callers compare the two
        // to say that only a part is shown.
        text.resize(static_cast<size_t>(std::min(*size, limit)));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = read(fd, text.data() + done, text.size() - done);
            // A read interrupted by a signal is simply repeated. Any other failure, like the end
            // of the file, ends the loop and keeps what has been read so far.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Drops the unfilled rest when the file gave fewer bytes than its size announced.
        text.resize(done);
    }
    (void)close(fd);
    return text;
}

// The hex view for outputs whose element type is unknown. `size` is the size the case gives the
// output; the file is not read beyond it even if it is longer.
std::string RawBytesText(const std::string& path, uint64_t size)
{
    uint64_t fileSize = 0;
    const std::string bytes = ReadText(path, std::min(size, RAW_BYTES_SHOWN), &fileSize);
    if (fileSize == 0 && size > 0) {
        return "<p class=\"bad\">" + Html(path) + " cannot be read as a regular file.</p>";
    }
    const size_t got = bytes.size();
    std::string text = "<pre class=\"hex\">";
    char buf[32];
    for (size_t k = 0; k < got; ++k) {
        // A new row every 16 bytes, led by its offset in hex: the second row starts with 000010.
        // The first row takes no line break, so the block does not open with an empty line.
        if (k % 16 == 0) {
            (void)std::snprintf(buf, sizeof(buf), "%s%06llx ", k == 0 ? "" : "\n", static_cast<unsigned long long>(k));
            text += buf;
        }
        (void)std::snprintf(buf, sizeof(buf), " %02x", static_cast<unsigned int>(static_cast<unsigned char>(bytes[k])));
        text += buf;
    }
    text += "</pre>";
    // Also shown when the file is shorter than the case says, since it compares with the bytes
    // really read.
    if (size > got) {
        text += "<p class=\"note\">The first " + Count(got) + " of " + Count(size) + " bytes.</p>";
    }
    return text;
}

// The section of one output; *verdict becomes "ok", "MISMATCH", "unreadable" or "" (no expectation).
std::string OutputSection(uint64_t index, const std::string& cfgPath, const std::string& file, uint64_t size,
                          const json* entry, std::string* verdict)
{
    // Builds the section in order: heading, then either the raw bytes or the verdict, the figures,
    // the listed mismatches and the two drawings. The three ways out each close the section
    // element themselves, so an added return must do so too.
    std::string html = "<section class=\"output\" id=\"output-" + Count(index) + "\"><h3>Output " + Count(index) +
                       ": <code>" + Html(cfgPath) + "</code></h3>";
    if (file != cfgPath) {
        html += "<p class=\"note\">Bytes read from <code>" + Html(file) + "</code>.</p>";
    }
    // The only branch that uses `size`. The empty verdict tells RunReportHtml not to count this
    // output as judged.
    if (entry == nullptr) {
        *verdict = "";
        html += "<p>" + Bytes(size) + ". No expectation names this output in <code>kernel_meta/*.expect.json</code>, "
                "so nothing says what its values are (the case configuration gives outputs no dtype or shape); "
                "its first bytes:</p>" +
                RawBytesText(file, size) + "</section>";
        return html;
    }
    const ElementType* found = ElementTypeByCode(entry->at("dtype_code").get<uint64_t>());
    if (found == nullptr) {  // the reader gives only codes of the table
        LOG(FATAL) << "the expectation of output " << index << " has no element type of the table";
    }
    const ElementType& type = *found;
    Tolerance tolerance;
    tolerance.rtol = entry->at("rtol").get<double>();
    tolerance.atol = entry->at("atol").get<double>();
    // Null means the expectation gives no such limit; tolerance.ulp then keeps its default and
    // RuleText describes the rule accordingly.
    if (!entry->at("ulp").is_null()) {
        tolerance.ulp = entry->at("ulp").get<uint64_t>();
    }
    std::optional<uint64_t> count;
    if (!entry->at("count").is_null()) {
        count = entry->at("count").get<uint64_t>();
    }
    std::vector<uint64_t> shape;
    if (!entry->at("shape").is_null()) {
        shape = entry->at("shape").get<std::vector<uint64_t>>();
    }
    const std::string want = entry->at("file").get<std::string>();

    // The view is known before the comparison only from the sizes: the shape when it holds the
    // elements compared, else rows of DEFAULT_ROW_ELEMENTS.
    std::error_code ec;
    const uint64_t gotBytes = static_cast<uint64_t>(std::filesystem::file_size(file, ec));
    // After a failed size of the output the expected size is taken as 0, which makes `elements` 0.
    // The comparison below still runs and supplies the error text for the page.
    const uint64_t wantBytes = ec ? 0 : static_cast<uint64_t>(std::filesystem::file_size(want, ec));
    // A count limits the part of the output that is compared, but only if the file holds that many
    // elements. With 4-byte elements, 1000 bytes and a count of 100 this gives 400 bytes; a count
    // of 300 exceeds the 250 present and the whole file is used. Dividing the size instead of
    // multiplying the count avoids overflow in the test.
    const uint64_t gotUsed = count.has_value() && *count <= gotBytes / type.bytes ? *count * type.bytes : gotBytes;
    const uint64_t elements = std::min(gotUsed, wantBytes) / type.bytes;
    uint64_t shapeCount = 1;
    for (uint64_t d : shape) {
        // A product that would overflow becomes 0 and stays 0 through the remaining dimensions, so
        // an oversized shape cannot wrap round to a number that happens to match. The test of d
        // comes first to avoid dividing by zero.
        shapeCount = d != 0 && shapeCount > UINT64_MAX / d ? 0 : shapeCount * d;
    }
    // A shape is used for the drawing and for the printed indices only if it describes exactly the
    // elements compared; {4, 8} is dropped when the files share only 30 elements.
    const bool shapeFits = !shape.empty() && shapeCount == elements;
    Heatmap map;
    Shape2D(shapeFits ? shape : std::vector<uint64_t>(), elements, &map);
    Histogram histogram;
    // Called by CompareOutputFiles with the element's position and its error, so both drawings are
    // filled in a single pass over the files. It holds map and histogram by reference, so they
    // must outlive the comparison and keep their layout during it.
    const ElementObserver observe = [&](uint64_t i, const ElementError& e) {
        const uint64_t r = i / map.cols;
        const uint64_t c = i % map.cols;
        if (r < map.rows || map.rows == 0) {
            const size_t k = static_cast<size_t>((r / map.cellRows) * map.gridCols + c / map.cellCols);
            // The grid was sized from the file sizes before the files were compared. This keeps an
            // element beyond that grid from being written outside the lists; it still counts in
            // the histogram.
            if (k < map.maxAbs.size()) {
                if (e.known) {
                    // The largest error of the cell includes elements that pass, which is how
                    // HeatmapSvg finds cells that differ only within the tolerance.
                    map.maxAbs[k] = std::max(map.maxAbs[k], e.abs);
                } else {
                    map.unknown[k] = 1;
                }
                map.mismatches[k] += e.pass ? 0 : 1;
            }
        }
        if (!e.known) {
            ++histogram.notNumber;
        } else if (e.abs == 0) {
            ++histogram.exact;
        } else {
            // An infinite error is handled first, because converting infinity to int is undefined.
            // An error of 0.003 has the logarithm -2.52, is rounded down to -3 and lands in the
            // bar "1e-3"; errors below 1e-30 are counted in the lowest bar.
            const int decade = std::isinf(e.abs) ? Histogram::HIGH
                                                 : std::clamp(static_cast<int>(std::floor(std::log10(e.abs))),
                                                              Histogram::LOW, Histogram::HIGH);
            (e.pass ? histogram.passing : histogram.failing)[decade - Histogram::LOW]++;
        }
    };
    const Comparison c = CompareOutputFiles(file, want, type, tolerance, count, LISTED_MISMATCHES, observe);
    // Positions are printed in the coordinates of the shape when it fits, and otherwise as a place
    // in a flat list.
    const std::vector<uint64_t> view = shapeFits ? shape : std::vector<uint64_t>{c.count};
    // Nothing written so far says how the output compares, so the section ends here with the
    // reason and without drawings. RunReportHtml treats this verdict as a failure.
    if (!c.error.empty()) {
        *verdict = "unreadable";
        return html + "<p class=\"verdict bad\">Not compared: " + Html(c.error) + "</p></section>";
    }
    *verdict = c.Passed() ? "ok" : "MISMATCH";
    html += "<p class=\"verdict " + std::string(c.Passed() ? "good" : "bad") + "\" data-verdict=\"" + *verdict +
            "\">" + (c.Passed() ? "ok" : "MISMATCH") + "</p>";
    html += "<table class=\"facts\">";
    html += "<tr><th>expected</th><td><code>" + Html(want) + "</code></td></tr>";
    html += "<tr><th>elements</th><td>" + Count(c.count) + " " + type.name + (shapeFits ? ", shape " + ShapeText(shape) : "") +
            " (" + Bytes(c.gotBytes) + ")</td></tr>";
    html += "<tr><th>rule</th><td>" + Html(RuleText(type, tolerance)) + "</td></tr>";
    if (c.SizesDiffer()) {
        html += "<tr><th>sizes</th><td class=\"bad\">differ: the output holds " + Count(c.gotBytes) +
                " bytes, the expected file " + Count(c.wantBytes) + "; the first " + Count(c.count) +
                " elements are compared</td></tr>";
    }
    if (c.Ragged()) {
        html += "<tr><th>elements</th><td class=\"bad\">a file is not a whole number of " + std::string(type.name) +
                " elements</td></tr>";
    }
    // Guards against dividing by zero when no element was compared.
    const double share = c.count > 0 ? 100.0 * static_cast<double>(c.mismatches) / static_cast<double>(c.count) : 0;
    html += "<tr><th>mismatches</th><td class=\"mismatches\" data-mismatches=\"" + Count(c.mismatches) + "\">" +
            Count(c.mismatches) + " of " + Count(c.count) + " (" + FormatNumber(share, 3) + "%)</td></tr>";
    // Without a known error there is no place to point at, so both rows are left out.
    if (c.hasError) {
        html += "<tr><th>max abs error</th><td>" + Html(c.maxAbsText) + " at " + IndexText(c.maxAbsIndex, view) +
                "</td></tr>";
        html += "<tr><th>max rel error</th><td>" + Html(FormatNumber(c.maxRel)) + " at " +
                IndexText(c.maxRelIndex, view) + "</td></tr>";
    }
    html += "</table>";
    if (!c.first.empty()) {
        html += "<h4>First " + Count(c.first.size()) + " mismatches</h4><table class=\"mismatch-list\"><tr><th>index"
                "</th><th>got</th><th>want</th><th>got - want</th></tr>";
        for (const ListedMismatch& m : c.first) {
            html += "<tr><td>" + IndexText(m.index, view) + "</td><td>" + Html(m.got) + "</td><td>" + Html(m.want) +
                    "</td><td>" + Html(m.diff) + "</td></tr>";
        }
        html += "</table>";
    }
    html += "<div class=\"drawings\"><figure><figcaption>|got - want| over " + Count(map.rows) + " rows x " +
            Count(map.cols) + " columns";
    if (!shapeFits) {
        html += " (no 2-D shape in the expectation: rows of " + Count(map.cols) + " elements)";
    }
    if (map.cellRows > 1 || map.cellCols > 1) {
        html += "; <strong>each cell is " + Count(map.cellRows) + " x " + Count(map.cellCols) +
                " elements</strong> and shows the largest error in it";
    }
    html += ". <span class=\"key mismatch\"></span> mismatch (darker: larger) <span class=\"key close\"></span> "
            "within tolerance <span class=\"key equal\"></span> equal</figcaption>" +
            HeatmapSvg(map, index) + "<div class=\"readout\">&nbsp;</div></figure>";
    html += "<figure><figcaption>Elements by |got - want| (decades; red: mismatches)</figcaption>" +
            HistogramSvg(histogram) + "</figure></div></section>";
    return html;
}

// ---- printf text ----

std::string PrintfSection(const Request& r)
{
    // Goes through the reasons for having no text, from "not decoded" to "kept nowhere" to
    // "empty", before it reads and shows any. An unreadable file also has size 0 and is reported
    // like an empty one.
    std::string html = "<section id=\"printf\"><h2>printf text</h2>";
    if (!r.printfDecoded) {
        return html + "<p>The case decodes no printf text.</p></section>";
    }
    if (r.printfFile.empty()) {
        return html + "<p>Decoded, but neither shown nor kept (is_printf_to_screen false, printf_file_path null)."
                      "</p></section>";
    }
    uint64_t size = 0;
    // `size` is the size of the whole file and `text` its first 2 MiB at most; the checks of the
    // regions below use the former.
    const std::string text = ReadText(r.printfFile, MAX_PRINTF_BYTES, &size);
    if (size == 0) {
        return html + "<p>The kernel printed nothing.</p></section>";
    }
    if (size > text.size()) {
        html += "<p class=\"note\">The first " + Count(text.size()) + " of " + Count(size) +
                " bytes; the whole text is in <code>" + Html(r.printfFile) + "</code>.</p>";
    }
    // The analysis's regions split the text by block, when they describe this very text.
    bool grouped = r.printfRegions.is_object() && r.printfRegions.value("bytes", uint64_t{0}) == size &&
                   r.printfRegions.contains("regions") && r.printfRegions.at("regions").is_array();
    if (grouped) {
        for (const json& region : r.printfRegions.at("regions")) {
            const uint64_t start = region.value("start", uint64_t{0});
            const uint64_t bytes = region.value("bytes", uint64_t{0});
            // Written as a subtraction so that start + bytes cannot overflow. One region that
            // reaches past the file is enough to drop the split, and the text is shown as a whole.
            if (start > size || bytes > size - start) {
                grouped = false;
            }
        }
    }
    if (!grouped) {
        return html + "<pre class=\"printf\">" + Html(text) + "</pre></section>";
    }
    for (const json& region : r.printfRegions.at("regions")) {
        const uint64_t start = region.value("start", uint64_t{0});
        const uint64_t bytes = region.value("bytes", uint64_t{0});
        const uint64_t records = region.value("records", uint64_t{0});
        // Ends the loop at the first region beyond the part that was read, so it counts on the
        // regions being in order of their start.
        if (start >= text.size()) {
            break;
        }
        // substr cuts a region that runs past the part read. The summary still gives the region's
        // full byte count, so it can exceed what is displayed.
        const std::string part = text.substr(static_cast<size_t>(start), static_cast<size_t>(bytes));
        html += "<details open class=\"block-text\" data-block=\"" + Count(region.value("region", uint64_t{0})) +
                "\"><summary>block " + Count(region.value("region", uint64_t{0})) + " &middot; " + Count(records) +
                (records == 1 ? " record" : " records") + ", " + Count(bytes) + " bytes</summary><pre class=\"printf\">" +
                Html(part) + "</pre></details>";
    }
    return html + "</section>";
}

// ---- the profile ----

std::string Millis(double us) { return Fixed(us / 1000.0, 3); }

// Draws track 0 for the runtime calls and track n + 1 for block n, over the time window in which
// blocks were active. Spans partly outside the window are clipped to it.
std::string TimelineSvg(const Profile& p)
{
    // The window is the launches: from the first block's start to the last one's end (the whole
    // profile when no block ran); runtime calls outside it are left out.
    double start = INFINITY, end = 0;
    uint32_t tracks = 1;
    for (const ProfileSpan& s : p.spans) {
        // The highest track decides the height, so a block without spans keeps an empty row and
        // the others stay at their own place.
        tracks = std::max(tracks, s.track + 1);
        if (s.track > 0) {
            start = std::min(start, s.startUs);
            end = std::max(end, s.startUs + s.durUs);
        }
    }
    // No span belongs to a block, so the window is taken from the runtime calls instead.
    if (tracks == 1) {
        for (const ProfileSpan& s : p.spans) {
            start = std::min(start, s.startUs);
            end = std::max(end, s.startUs + s.durUs);
        }
    }
    // With no spans `start` is still infinite, so this must come before the arithmetic below.
    if (p.spans.empty()) {
        return "<p>The profile holds no spans.</p>";
    }
    // The lower bound keeps the division in x() valid when the spans in the window have no length.
    const double span = std::max(end - start, 1e-3);
    const double plot = TIMELINE_WIDTH - LABEL_WIDTH - 10;
    const double top = 20;
    const double height = top + TRACK_HEIGHT * tracks + 6;
    // Maps a time to a horizontal position: the start of the window falls on 110, its middle on
    // 110 + 420 = 530 and its end on 950.
    auto x = [&](double us) { return LABEL_WIDTH + plot * (us - start) / span; };
    std::string svg = "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      Fixed(TIMELINE_WIDTH, 0) + "\" height=\"" + Fixed(height, 0) + "\">";
    for (int k = 0; k <= 8; ++k) {
        // Nine lines divide the window into eight equal parts. Their labels count from the start
        // of the window, unlike the times in the block tables.
        const double us = start + span * k / 8;
        svg += "<line class=\"grid\" x1=\"" + Fixed(x(us), 1) + "\" x2=\"" + Fixed(x(us), 1) + "\" y1=\"" +
               Fixed(top - 4, 0) + "\" y2=\"" + Fixed(height - 6, 0) + "\"/><text class=\"tick\" x=\"" + Fixed(x(us), 1) +
               "\" y=\"" + Fixed(top - 7, 0) + "\" text-anchor=\"middle\">" + Millis(us - start) + " ms</text>";
    }
    for (uint32_t t = 0; t < tracks; ++t) {
        const double y = top + TRACK_HEIGHT * t;
        svg += "<text class=\"track\" x=\"4\" y=\"" + Fixed(y + 13, 0) + "\">" +
               (t == 0 ? std::string("runtime calls") : "block " + std::to_string(t - 1)) + "</text>";
    }
    size_t drawn = 0;
    for (const ProfileSpan& s : p.spans) {
        // Drops only spans that lie wholly outside; one that touches or overlaps the window is
        // kept.
        if (s.startUs > end || s.startUs + s.durUs < start) {
            continue;
        }
        if (drawn++ >= MAX_PROFILE_SPANS) {
            break;
        }
        // Waits are told apart by the name of the span. They are drawn 8 pixels high inside a
        // track where a run takes 14, so the run stays visible around them.
        const bool wait = s.name == "SyncAll";
        const double y = top + TRACK_HEIGHT * s.track + (wait ? 5 : 2);
        const double from = std::max(s.startUs, start);
        // Clips both ends to the window and gives very short spans one pixel, since they would
        // otherwise vanish.
        const double w = std::max(1.0, x(std::min(s.startUs + s.durUs, end)) - x(from));
        const std::string cls = s.track == 0 ? "call" : (wait ? "wait" : "run");
        svg += "<rect class=\"span " + cls + "\" x=\"" + Fixed(x(from), 1) + "\" y=\"" + Fixed(y, 0) + "\" width=\"" +
               Fixed(w, 1) + "\" height=\"" + Fixed(wait ? TRACK_HEIGHT - 10 : TRACK_HEIGHT - 4, 0) + "\"><title>" +
               Html(s.name) + ": " + Millis(s.durUs) + " ms</title></rect>";
    }
    return svg + "</svg>";
}

std::string ProfileSection(const Request& r)
{
    std::string html = "<section id=\"profile\"><h2>Timeline</h2>";
    if (r.profile.empty()) {
        return html + "<p>Not profiled: run with <code>QEL_SIM_PROFILE=FILE</code> to see the launch block by block."
                      "</p></section>";
    }
    const Profile p = ReadProfile(r.profile);
    // An unreadable profile only costs this section; the page is still written with the other
    // ones.
    if (!p.ok) {
        return html + "<p class=\"bad\">The profile <code>" + Html(r.profile) + "</code> cannot be read: " +
               Html(p.error) + "</p></section>";
    }
    html += "<p>From <code>" + Html(r.profile) + "</code>, from the first block's start to the last block's end. One "
            "track per block: its run of the kernel (blue) and its waits in SyncAll (orange); above them the "
            "runtime calls of that time.</p>";
    html += TimelineSvg(p);
    if (p.spans.size() > MAX_PROFILE_SPANS) {
        html += "<p class=\"note\">The first " + Count(MAX_PROFILE_SPANS) + " of " + Count(p.spans.size()) +
                " spans are drawn.</p>";
    }
    for (const ProfileLaunch& l : p.launches) {
        // The index is used only when the launch has blocks. The loop below finds the slowest row
        // by comparing addresses, which works because it walks the same vector by reference.
        const ProfileBlock* slowest = l.blocks.empty() ? nullptr : &l.blocks[l.slowest];
        html += "<h3>Launch of kernel " + Html(l.kernel) + "</h3><p class=\"summary\">the launch: " +
                Millis(l.endUs - l.startUs) + " ms over " + Count(l.blocks.size()) + " blocks";
        if (slowest != nullptr) {
            html += "; slowest block " + Count(slowest->block) + ": " + Millis(slowest->RunningUs()) + " ms running";
        }
        html += "</p><table class=\"blocks\"><tr><th>block</th><th>start ms</th><th>end ms</th><th>run ms</th>"
                "<th>SyncAll</th><th>waiting ms</th><th>running ms</th></tr>";
        for (const ProfileBlock& b : l.blocks) {
            // Start and end are the times of the profile itself, not counted from the window of
            // the drawing.
            html += std::string("<tr") + (&b == slowest ? " class=\"slowest\"" : "") + "><td>" + Count(b.block) +
                    (&b == slowest ? " (slowest)" : "") + "</td><td>" + Millis(b.startUs) + "</td><td>" +
                    Millis(b.endUs) + "</td><td>" + Millis(b.runUs) + "</td><td>" + Count(b.syncs) + "</td><td>" +
                    Millis(b.waitUs) + "</td><td>" + Millis(b.RunningUs()) + "</td></tr>";
        }
        html += "</table>";
    }
    if (!p.calls.empty()) {
        html += "<h3>Runtime calls by total time</h3><table class=\"calls\"><tr><th>call</th><th>count</th>"
                "<th>total ms</th></tr>";
        for (const ProfileCall& c : p.calls) {
            html += "<tr><td>" + Html(c.name) + "</td><td>" + Count(c.count) + "</td><td>" + Millis(c.totalUs) +
                    "</td></tr>";
        }
        html += "</table>";
    }
    return html + "</section>";
}

// ---- the case ----

std::string ScalarText(const json& data)
{
    if (!data.contains("value")) {
        return "";
    }
    const json& v = data.at("value");
    // A text is returned as it is, because dump() would put JSON quotes around it; numbers and
    // other values take their JSON form.
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Returns the section still open. RunReportHtml adds the table of outputs and then closes it, so
// other sections must not be put in between.
std::string CaseSection(const Request& r, const json& cfg, double seconds)
{
    std::string html = "<section id=\"case\"><h2>The case</h2><table class=\"facts\">";
    if (!cfg.value("ok", false)) {
        // The conditional yields a temporary, not a reference into cfg; binding it to a const
        // reference keeps it alive to the end of the block. The same pattern serves d, sw and
        // inputs below.
        const json& e = cfg.contains("error") && cfg.at("error").is_object() ? cfg.at("error") : json::object();
        html += "<tr><th>case file</th><td class=\"bad\">the case reader refuses it: " + Html(e.value("message", "")) +
                (e.value("line", 0) > 0 ? " (line " + Count(e.value("line", uint64_t{0})) + ")" : std::string()) +
                "</td></tr>";
    }
    const json& d = cfg.contains("descriptor") ? cfg.at("descriptor") : json::object();
    if (d.is_object() && d.value("ok", false)) {
        html += "<tr><th>kernel</th><td><code>" + Html(d.value("kernel_name", "")) + "</code> in <code>" +
                Html(d.value("bin_file", "")) + "</code> (" + Html(d.value("core_type", "")) + ")</td></tr>";
        html += "<tr><th>blocks</th><td class=\"block-dim\">" + Count(d.value("block_dim", uint64_t{0})) + "</td></tr>";
        std::string spaces;
        uint64_t k = 0;
        for (const json& w : d.value("workspace_sizes", json::array())) {
            spaces += (spaces.empty() ? "" : ", ") + std::string("workspace ") + Count(k++) + ": " +
                      Bytes(w.get<uint64_t>());
        }
        html += "<tr><th>workspaces</th><td>" + (spaces.empty() ? std::string("none") : spaces) + "</td></tr>";
    } else if (d.is_object() && d.contains("error")) {
        // The error can be a plain text or a structured value; the latter is shown as JSON.
        html += "<tr><th>descriptor</th><td class=\"bad\">" + Html(d.at("error").is_string() ? d.at("error").get<std::string>() : d.at("error").dump()) + "</td></tr>";
    }
    if (seconds >= 0) {
        html += "<tr><th>run time</th><td>" + Fixed(seconds, 3) + " s</td></tr>";
    }
    const json& sw = cfg.contains("switches") ? cfg.at("switches") : json::object();
    if (sw.is_object() && !sw.empty()) {
        html += "<tr><th>printf</th><td>" +
                std::string(sw.value("need_dump_print_wksp", false)
                                ? "decoded from workspace " + Count(sw.value("print_wksp_index", uint64_t{0}))
                                : "not decoded") +
                "</td></tr>";
    }
    html += "<tr><th>checks</th><td><ul class=\"checks\">";
    for (const json& c : r.checks) {
        if (c.is_object()) {
            html += "<li><strong>" + Html(c.value("name", "")) + "</strong>: " + Html(c.value("result", "")) + "</li>";
        }
    }
    html += "<li><strong>expectations</strong>: compared below, per output</li></ul></td></tr></table>";

    html += "<h3>Inputs</h3><table class=\"list\"><tr><th>#</th><th>kind</th><th>dtype</th><th>bytes</th>"
            "<th>elements</th><th>data</th></tr>";
    const json& inputs = cfg.contains("inputs") && cfg.at("inputs").is_object() ? cfg.at("inputs") : json::object();
    for (const json& in : inputs.value("items", json::array())) {
        // A missing member gives null here, which the type tests below treat like any other
        // unusable value, so an incomplete item still gets its row.
        const json dtype = in.value("dtype", json());
        // The code indexes ELEMENT_TYPES, so it is checked against the size of the table first. -1
        // stands for an unknown type, shown as "?" with no number of elements.
        const int code = dtype.is_number_unsigned() && dtype.get<uint64_t>() < ELEMENT_TYPE_COUNT ? dtype.get<int>() : -1;
        const uint64_t size = in.value("size", json()).is_number_unsigned() ? in.at("size").get<uint64_t>() : 0;
        const json data = in.value("data", json());
        const bool scalar = data.is_object() && data.value("scalar", false);
        std::string what;
        if (data.is_object()) {
            what = scalar ? "value " + Html(ScalarText(data)) : "<code>" + Html(data.value("text", "")) + "</code>";
        }
        html += "<tr><td>" + Count(in.value("index", uint64_t{0})) + "</td><td>" +
                Html(in.value("kind", json()).is_string() ? in.at("kind").get<std::string>() : "?") + "</td><td>" +
                (code >= 0 ? ELEMENT_TYPES[code].name : "?") + "</td><td>" + Count(size) + "</td><td>" +
                (code >= 0 && size % ELEMENT_TYPES[code].bytes == 0 ? Count(size / ELEMENT_TYPES[code].bytes) : "") +
                "</td><td>" + what + "</td></tr>";
    }
    html += "</table>";
    return html;
}

// The class names must match those the section writers put out. CSS rules take precedence over SVG
// presentation attributes, so a fill rule for rect.cell would cover up the colours that HeatmapSvg
// computes for each cell.
std::string Style()
{
    return R"(<style>
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:#1d232a;margin:0;background:#f6f7f9}
header{background:#20262e;color:#fff;padding:14px 24px}header h1{margin:0;font-size:20px;font-weight:600}
header .sub{color:#b8c2cc;font-size:13px}main{padding:8px 24px 40px;max-width:1200px}
section{background:#fff;border:1px solid #dde2e8;border-radius:6px;padding:6px 16px 14px;margin:14px 0}
h2{font-size:17px;margin:10px 0 8px}h3{font-size:15px;margin:12px 0 6px}h4{font-size:13px;margin:10px 0 4px}
table{border-collapse:collapse;font-size:13px}td,th{padding:2px 10px 2px 0;text-align:left;vertical-align:top}
table.list td,table.list th,table.mismatch-list td,table.mismatch-list th,table.blocks td,table.blocks th,
table.calls td,table.calls th{border-bottom:1px solid #eceff3;padding:3px 12px 3px 4px}
table.facts th{color:#5a6570;font-weight:500;white-space:nowrap}code,pre{font:12px/1.4 ui-monospace,Menlo,Consolas,monospace}
pre{background:#f3f5f8;padding:8px;border-radius:4px;overflow:auto;max-height:360px;margin:4px 0}
.verdict{display:inline-block;font-weight:700;padding:1px 10px;border-radius:10px;margin:4px 0}
.good{color:#1a7f37}.bad{color:#c62828}.verdict.good{background:#dcf5e3}.verdict.bad{background:#fde2e1}
.badge{display:inline-block;font-weight:700;padding:2px 12px;border-radius:12px;margin-left:10px;font-size:14px}
.badge.good{background:#2e9e50;color:#fff}.badge.bad{background:#d93a3a;color:#fff}
.note{color:#5a6570;font-size:12px}.drawings{display:flex;flex-wrap:wrap;gap:24px;align-items:flex-start}
figure{margin:6px 0}figcaption{font-size:12px;color:#404b55;max-width:780px;margin-bottom:4px}
.key{display:inline-block;width:10px;height:10px;border:1px solid #999;margin:0 3px 0 8px;vertical-align:-1px}
.key.mismatch{background:hsl(0,85%,50%)}.key.close{background:#9ecae1}.key.equal{background:#e6f2e6}
svg text{font:10px ui-monospace,Menlo,Consolas,monospace;fill:#55606b}svg .track{font-size:11px;fill:#1d232a}
rect.equal{fill:#e6f2e6}rect.cell:hover{stroke:#000;stroke-width:1}.readout{font:12px ui-monospace,monospace;min-height:16px}
rect.bar.pass{fill:#9ecae1}rect.bar.equal{fill:#b9dcb9}rect.bar.fail{fill:#d93a3a}line.axis{stroke:#888}line.grid{stroke:#e3e6ea}
rect.span.call{fill:#8e9aa6}rect.span.run{fill:#4a90d9}rect.span.wait{fill:#f0a030}
tr.slowest td{font-weight:700}.messages .finding{color:#b3261e}details summary{cursor:pointer;font-weight:600;font-size:13px}
ul.checks{margin:0;padding-left:18px}
</style>)";
}

// Uses one listener for each drawing instead of one for each cell. It finds the read-out through
// the parent of the drawing, so both must stay in the same figure. A cell at grid row 2 with 4
// rows per cell reads "rows 8-11". The page's own policy permits inline script, which this relies
// on.
std::string Script()
{
    // The hover read-out of heatmap cells; it touches nothing outside the page.
    return R"(<script>
document.querySelectorAll('svg.heatmap').forEach(function (svg) {
  var out = svg.parentNode.querySelector('.readout');
  var cr = +svg.dataset.cellRows, cc = +svg.dataset.cellCols;
  svg.addEventListener('mouseover', function (event) {
    var cell = event.target;
    if (!cell.classList.contains('cell')) { return; }
    var r = +cell.dataset.r * cr, c = +cell.dataset.c * cc;
    var where = cr * cc === 1 ? 'element [' + r + ', ' + c + ']'
      : 'rows ' + r + '-' + (r + cr - 1) + ', columns ' + c + '-' + (c + cc - 1);
    out.textContent = where + ': ' + cell.dataset.n + ' mismatches, largest |got - want| ' + cell.dataset.max;
  });
});
</script>)";
}

}  // namespace

// Compares the outputs first and assembles the page afterwards, because the title and the badge at
// the top need the overall verdict. Fatal errors from a malformed description pass through to the
// caller.
std::string RunReportHtml(const std::string& runJson)
{
    const Request r = ReadRequest(runJson);
    // Both reports are made at this moment from the case name, so the page shows the case and its
    // expectations as they are now, even if the files were changed after the run.
    const json cfg = json::parse(CaseReportJson(r.name));
    const json expect = json::parse(ExpectReportJson(r.name));

    std::string outputs;
    bool anyMismatch = false;
    uint64_t judged = 0;
    // The conditional makes a copy of the list, kept alive by the const reference; it stays empty
    // when the case report has no outputs.
    const json& items = cfg.contains("outputs") && cfg.at("outputs").is_object() ? cfg.at("outputs").at("items")
                                                                                  : json::array();
    // After a failed run no file is compared: `judged` stays 0 and the section of comparisons is
    // left out, though the table of outputs still lists them.
    if (r.ok) {
        for (const json& item : items) {
            const uint64_t index = item.at("index").get<uint64_t>();
            const std::string path = item.at("path").is_string() ? item.at("path").get<std::string>() : "";
            std::string file = path;
            for (const OutputPlace& place : r.outputs) {
                // With several places for one index the last non-empty one is used; without any,
                // the configured path is read.
                if (place.index == index && !place.file.empty()) {
                    file = place.file;
                }
            }
            std::string verdict;
            outputs += OutputSection(index, path, file, item.at("size").get<uint64_t>(), EntryFor(expect, index, path),
                                     &verdict);
            // Unreadable outputs count as judged and also turn the page's verdict to MISMATCH.
            // Outputs without an expectation do neither, so a run with no expectations at all ends
            // as "ok".
            judged += verdict.empty() ? 0 : 1;
            anyMismatch = anyMismatch || (!verdict.empty() && verdict != "ok");
        }
    }

    const bool good = r.ok && !anyMismatch;
    // A failed run outranks a mismatch.
    const std::string verdict = !r.ok ? "run failed" : anyMismatch ? "MISMATCH" : "ok";
    // The policy forbids loading anything except data: images, while inline style and script stay
    // allowed because the page is built from them. Something fetched from outside would be blocked
    // by the browser until this is changed too.
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                       "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">"
                       "<title>qel run " + Html(r.name) + ": " + verdict + "</title>" + Style() + "</head><body>";
    html += "<header><h1>qel run <code>" + Html(r.name) + "</code><span class=\"badge " + (good ? "good" : "bad") +
            "\" id=\"verdict\" data-verdict=\"" + verdict + "\">" + verdict + "</span></h1><div class=\"sub\">" +
            (r.seconds >= 0 ? "ran in " + Fixed(r.seconds, 3) + " s; " : std::string()) + Count(items.size()) +
            " outputs, " + Count(judged) + " with an expectation</div></header><main>";
    if (!r.ok) {
        // An error that was not given as an object leaves an empty paragraph, since value() may
        // only be called on an object.
        html += "<section id=\"failure\"><h2 class=\"bad\">The run failed</h2><p>" +
                Html(r.error.is_object() ? r.error.value("message", "") : "") + "</p>";
        if (r.error.is_object() && !r.error.value("where", "").empty()) {
            html += "<p>concerns: <code>" + Html(r.error.value("where", "")) + "</code></p>";
        }
        if (r.error.is_object() && !r.error.value("call", "").empty()) {
            html += "<p>runtime call <code>" + Html(r.error.value("call", "")) + "</code> returned " +
                    Html(r.error.contains("status") ? r.error.at("status").dump() : "?") + "</p>";
        }
        html += "</section>";
    }
    html += CaseSection(r, cfg, r.seconds);
    html += "<h3>Outputs</h3><table class=\"list\"><tr><th>#</th><th>file</th><th>bytes</th><th>expectation</th></tr>";
    for (const json& item : items) {
        const uint64_t index = item.at("index").get<uint64_t>();
        const std::string path = item.at("path").is_string() ? item.at("path").get<std::string>() : "";
        const json* e = EntryFor(expect, index, path);
        std::string what = "none";
        if (e != nullptr) {
            what = e->at("dtype").get<std::string>();
            if (!e->at("shape").is_null()) {
                what += ", shape " + ShapeText(e->at("shape").get<std::vector<uint64_t>>());
            }
            what += " against <code>" + Html(e->at("file").get<std::string>()) + "</code>";
        }
        html += "<tr><td>" + Count(index) + "</td><td><code>" + Html(path) + "</code></td><td>" +
                Count(item.at("size").get<uint64_t>()) + "</td><td>" + what + "</td></tr>";
    }
    html += "</table>";
    // Here a missing "ok" counts as true, while EntryFor takes it as false: such a report matches
    // no output and shows no error either.
    if (!expect.value("ok", true)) {
        html += "<p class=\"bad\">" + Html(expect.value("path", "")) + ": " +
                Html(expect.at("error").value("message", "")) + "</p>";
    }
    // Closes the section that CaseSection left open.
    html += "</section>";
    if (r.ok) {
        html += "<section id=\"outputs\"><h2>Outputs against their expectations</h2>" + outputs + "</section>";
    }
    html += PrintfSection(r);
    html += ProfileSection(r);

    html += "<section id=\"messages\" class=\"messages\"><h2>Messages of the run</h2>";
    if (!r.messagesCaught) {
        html += "<p>Standard error of the run was not caught (the simulated device's check findings, if any, went "
                "to the terminal).</p>";
    }
    size_t findings = 0;
    for (const std::string& line : r.messages) {
        // Nine is the length of the prefix "qel_sim: ". A shorter line simply compares as unequal,
        // as position 0 is valid for an empty string too.
        findings += line.compare(0, 9, "qel_sim: ") == 0 ? 1 : 0;
    }
    // The second figure is the remainder, so the two add up to the number of lines caught.
    html += !r.messagesCaught ? std::string() : "<p>" + Count(findings) + " from the simulated device's checks (<code>qel_sim:</code>), " +
            Count(r.messages.size() - findings) + " other lines on standard error.</p>";
    if (!r.messages.empty()) {
        html += "<pre>";
        for (size_t k = 0; k < r.messages.size() && k < MAX_MESSAGE_LINES; ++k) {
            const bool finding = r.messages[k].compare(0, 9, "qel_sim: ") == 0;
            html += (finding ? "<span class=\"finding\">" : "<span>") + Html(r.messages[k]) + "</span>\n";
        }
        html += "</pre>";
        if (r.messages.size() > MAX_MESSAGE_LINES) {
            html += "<p class=\"note\">The first " + Count(MAX_MESSAGE_LINES) + " of " + Count(r.messages.size()) +
                    " lines.</p>";
        }
    }
    html += "</section></main>" + Script() + "</body></html>\n";
    return html;
}

// Gives the layout of the printf text from the last decoding in the form that PrintfSection
// accepts as "regions". The total in "bytes" is what ties it to one text: PrintfSection uses the
// regions only when it equals the size of the file.
std::string PrintfRegionsJson()
{
    const PrintfRegions& last = LastPrintfRegions();
    json regions = json::array();
    for (const PrintfRegion& r : last.regions) {
        // The nested braces make a JSON object, because each inner pair starts with a text.
        regions.push_back({{"region", r.region}, {"start", r.start}, {"bytes", r.bytes}, {"records", r.records}});
    }
    return json{{"schema", 1}, {"bytes", last.bytes}, {"regions", std::move(regions)}}.dump();
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT int QelWriteRunReport(const char* runJson, const char* htmlPath)
{
    return dmlc::RunCatchingFatal(
        [&] {
            // Checked before the call below, since building a std::string from a null pointer is
            // undefined.
            CHECK(runJson != nullptr) << "QelWriteRunReport needs the description of the run";
            CHECK(htmlPath != nullptr && htmlPath[0] != '\0') << "QelWriteRunReport needs the path of the page";
            // The whole page is built in memory before the file is touched, so an error while
            // building it leaves an existing page at htmlPath as it was.
            const std::string html = qel_profiling::RunReportHtml(runJson);
            if (qel_profiling::WriteWholeFile(htmlPath, html.data(), html.size()) != qel_profiling::WriteResult::OK) {
                // Saved at once, because composing the message can itself change errno.
                const int error = errno;
                LOG(FATAL) << "cannot write the run report " << htmlPath << ": " << std::strerror(error);
            }
        },
        false);
}

extern "C" QEL_EXPORT const char* QelLastPrintfRegions(void)
{
    return qel_profiling::KeepReport([] { return qel_profiling::PrintfRegionsJson(); });
}
