// nuvra-notes: prints the notes of an analysis file's C11 maps at chosen
// sensitivities, as CSV lines "part,start,end,pitch".
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "models/c11_notes.h"
#include "pipeline/analysis_file.h"
#include "pipeline/records.h"

namespace {

// Kept apart from 1, which is returned when the file cannot be used or the notes cannot be
// written.
constexpr int kUsageExit = 2;
constexpr const char* kUsage =
    "usage: nuvra-notes FILE [--part vocals|music|bass] [--onset S] [--held S] [--min-ms M]\n"
    "  --part    a part to print (repeatable; default: every part)\n"
    "  --onset   onset sensitivity, 0..1 (default 0.6)\n"
    "  --held    held sensitivity, 0..1 (default 0.5)\n"
    "  --min-ms  shortest note in milliseconds (default 0)\n";

// The defaults are repeated in the usage text, so a change here needs one there.
struct Options {
    std::filesystem::path file;
    std::vector<nuvra::PartId> parts; // empty: every part
    float onset = 0.6f;
    float held = 0.5f;
    float minMs = 0.0f;
};

// Not derived from std::exception: only the handler around parseOptions in main catches it, so run
// must not throw it.
struct UsageError {
    std::string message;
};

// Compares with partName, which also fills the CSV column, so the names accepted are the names
// printed.
std::optional<nuvra::PartId> partByName(std::string_view name) {
    for (auto id : {nuvra::PartId::vocals, nuvra::PartId::music, nuvra::PartId::bass})
        if (nuvra::partName(id) == name) return id;
    return std::nullopt;
}

float parseNumber(std::string_view option, std::string_view text) {
    float value = 0.0f;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "0.5x" is refused by the ptr test.
    // It does accept "inf" and "nan", which the isfinite test turns away.
    if (ec != std::errc() || ptr != end || !std::isfinite(value))
        throw UsageError{std::string(option) + " needs a number, not '" + std::string(text) + "'"};
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    // A separate flag, because an empty argument also counts as the file and would leave
    // options.file looking unset.
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value, so the loop does not read it as an argument of its own. The
        // value may begin with a dash: "--min-ms -5" gives -5 rather than an unknown option.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
            return argv[++i];
        };
        if (arg == "--part") {
            const std::string_view name = value();
            const auto id = partByName(name);
            if (!id) throw UsageError{"unknown part '" + std::string(name) + "'"};
            options.parts.push_back(*id);
        } else if (arg == "--onset") {
            options.onset = parseNumber(arg, value());
        } else if (arg == "--held") {
            options.held = parseNumber(arg, value());
        } else if (arg == "--min-ms") {
            // A lone "-" is too short for the option test that follows and is taken as a file
            // name.
            options.minMs = parseNumber(arg, value());
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        } else if (haveFile) {
            throw UsageError{"more than one file given"};
        } else {
            options.file = std::string(arg);
            haveFile = true;
        }
    }
    if (!haveFile) throw UsageError{"no analysis file given"};
    return options;
}

// Naming a part twice does not print it twice, since run walks the parts of the analysis and only
// asks here whether to keep each. The output order is therefore that of the analysis, not of the
// options.
bool chosen(const Options& options, nuvra::PartId id) {
    if (options.parts.empty()) return true;
    for (auto p : options.parts)
        if (p == id) return true;
    return false;
}

// Shortest text that reads back as the same double.
std::string number(double v) {
    // The shortest form of a double needs far fewer than 64 characters. to_chars ignores the
    // locale, so a decimal comma can never split a CSV field.
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, ptr) : std::string("nan");
}

int run(const Options& options) {
    const nuvra::Analysis analysis = nuvra::loadAnalysis(options.file);
    if (analysis.model != 1) {
        std::fprintf(stderr,
                     "nuvra-notes: %s holds note-model posteriors (version 1 analysis file), "
                     "no C11 maps\n",
                     options.file.string().c_str());
        return 1;
    }
    // The text is gathered in full before anything is written, so an exception while notes are
    // computed leaves standard output empty.
    std::string out = "part,start,end,pitch\n";
    for (const nuvra::PartAnalysis& part : analysis.parts) {
        if (!chosen(options, part.id)) continue;
        // Zero frames alone do not rule a part out: one that carries evidence is still passed on.
        if (part.maps.frames == 0 && !part.maps.evidence) continue; // no maps stored
        const std::string name = nuvra::partName(part.id);
        for (const nuvra::Note& n :
             nuvra::c11Notes(part.maps, options.onset, options.held, options.minMs)) {
            out += name + ',' + number(n.start) + ',' + number(n.end) + ',' +
                   std::to_string(n.pitch) + '\n';
        }
    }
    // fwrite may only fill the stdio buffer; a full disk can show up as late as the flush, so both
    // results count.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "nuvra-notes: cannot write the notes\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Searched before parsing, so a request for help succeeds even beside arguments that
    // parseOptions would refuse.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "nuvra-notes: %s\n%s", e.message.c_str(), kUsage);
        return kUsageExit;
    }
    // Loading and note errors arrive here as exceptions and give 1 without the usage text.
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nuvra-notes: %s\n", e.what());
        return 1;
    }
}
