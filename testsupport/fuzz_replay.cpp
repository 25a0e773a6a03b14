// The main of a fuzz target in the test build: runs the target once on every
// file named on the command line, and on every file under each directory
// named, in name order, as the fuzzer itself would on its corpus. Each input
// sits in a buffer of exactly its size, so that the address sanitizer sees
// any read past its end. Exits 1 when a path cannot be read or no input was
// found (a corpus that went missing would otherwise pass unnoticed).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
// Optional in a target, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool collect(const std::filesystem::path &path, std::vector<std::filesystem::path> &files) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        if (!std::filesystem::is_regular_file(path, ec)) {
            std::fprintf(stderr, "fuzz-replay: %s: no such file or directory\n", path.c_str());
            return false;
        }
        files.push_back(path);
        return true;
    }
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec))
            found.push_back(it->path());
    if (ec) {
        std::fprintf(stderr, "fuzz-replay: %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

bool replay(const std::filesystem::path &file) {
    std::string bytes;
    std::FILE *in = std::fopen(file.c_str(), "rbe");
    if (in) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
            bytes.append(buf, n);
        if (std::ferror(in)) {
            std::fclose(in);
            in = nullptr;
        }
    }
    if (!in) {
        std::fprintf(stderr, "fuzz-replay: %s: cannot read\n", file.c_str());
        return false;
    }
    std::fclose(in);
    std::fprintf(stderr, "fuzz-replay: %s\n", file.c_str());
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
    std::memcpy(data.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; i++)
        if (!collect(argv[i], files))
            return 1;
    if (files.empty()) {
        std::fprintf(stderr, "fuzz-replay: no inputs\n");
        return 1;
    }
    for (const auto &f : files)
        if (!replay(f))
            return 1;
    std::fprintf(stderr, "fuzz-replay: %zu inputs replayed\n", files.size());
    return 0;
}
