#include "worker/options.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>

#include "pipeline/song_pipeline.h"

namespace nuvra::worker {

namespace {

// The standard string-to-integer conversion in base 10, with its messages
// spelled out here so they do not depend on the library in use.
long long toInteger(const std::string& text, const char* name, long long lo, long long hi) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) throw std::invalid_argument(name);
    if (errno == ERANGE || value < lo || value > hi) throw std::out_of_range(name);
    return value;
}

void validate(const Options& o) {
    if (o.in.empty() || o.out.empty() || o.noteModel.empty() || (o.stemModel.empty() && !o.single))
        throw std::runtime_error("--in, --out, --stem-model (not with --single) and --note-model are required");
    if (o.engine1Provider && !(o.engine1 && o.single && o.coremlCache.empty()))
        throw std::runtime_error("--engine1-provider requires --engine1 --single without --coreml-cache");
    if (o.threads < 0) throw std::runtime_error("--threads must be >= 0");
    // The runtime would start every one of them before the first model run.
    if (o.threads > kMaxThreads) throw std::runtime_error("--threads must be <= 1024");
}

bool statOf(const std::filesystem::path& path, bool followLink, struct stat& st) {
    return (followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// Whether writing `output` (renamed into place over its entry) or its
// ".part" (removed first, never followed) would destroy the input file.
bool replacesInput(const struct stat& input, const std::filesystem::path& output) {
    struct stat st {};
    auto same = [&] { return st.st_dev == input.st_dev && st.st_ino == input.st_ino; };
    if (statOf(output, true, st) && same()) return true;
    std::filesystem::path part = output;
    part += ".part";
    return statOf(part, false, st) && same();
}

} // namespace

void checkOutputPaths(const Options& o) {
    struct stat input {};
    if (o.in.empty() || !statOf(o.in, true, input)) return; // reading it will report the fault
    if (!o.out.empty() && replacesInput(input, o.out))
        throw std::runtime_error("--out must not be the input file");
    if (o.single || o.stemsDir.empty()) return; // no stem files are written
    for (const char* name : kStemFileNames)
        if (replacesInput(input, std::filesystem::path(o.stemsDir) / name))
            throw std::runtime_error("a stem file in --stems-dir must not be the input file");
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::runtime_error("missing value after " + a);
            return args[++i];
        };
        if (a == "--version") {
            o.version = true;
            return o;
        } else if (a == "--in") {
            o.in = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--stem-model") {
            o.stemModel = value();
        } else if (a == "--note-model") {
            o.noteModel = value();
        } else if (a == "--stems-dir") {
            o.stemsDir = value();
        } else if (a == "--cancel-file") {
            o.cancelFile = value();
        } else if (a == "--watch-stdin") {
            o.watchStdin = true;
        } else if (a == "--parent-pid") {
            const long long pid = toInteger(value(), "stoll", std::numeric_limits<long long>::min(),
                                            std::numeric_limits<long long>::max());
            if (pid <= 0) throw std::runtime_error("--parent-pid must be > 0");
            // A process id is 32 bits wide: a larger value would be cut to
            // another process (or a process group) when probed.
            if (pid > std::numeric_limits<std::int32_t>::max())
                throw std::runtime_error("--parent-pid is out of range");
            o.hasParentPid = true;
            o.parentPid = static_cast<std::int32_t>(pid);
        } else if (a == "--threads") {
            o.threads = static_cast<std::int32_t>(toInteger(value(), "stoi", std::numeric_limits<int>::min(),
                                                            std::numeric_limits<int>::max()));
        } else if (a == "--single") {
            o.single = true;
        } else if (a == "--engine1") {
            o.engine1 = true;
        } else if (a == "--coreml-cache") {
            o.coremlCache = value();
        } else if (a == "--engine1-provider") {
            if (value() != "cpu") throw std::runtime_error("unsupported Engine 1.0 provider");
            o.engine1Provider = true;
        } else {
            throw std::runtime_error("unknown argument " + a);
        }
    }
    validate(o);
    return o;
}

} // namespace nuvra::worker
