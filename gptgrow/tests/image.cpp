/*
 * Builds disk images by running sgdisk on a sized file, reads back what sgdisk reports about them,
 * and alters their partition tables directly. The patch functions go through read_at, an edit
 * callback and write_at, with checksums recomputed in between so that the callback's change can be
 * the only inconsistency. Functions share no state except the file itself, which is reopened by
 * path on every call. Those returning a string from an image-making step use the empty string for
 * success.
 */
#include "image.h"

#include "testsupport.h"

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace gi {
namespace {

constexpr std::size_t header_crc_size = 92;

class file {
  public:
    explicit file(const std::string &path, int flags) : fd_(::open(path.c_str(), flags)) {}
    ~file() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    file(const file &) = delete;
    file &operator=(const file &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

void seal(std::span<std::byte> header) {
    // The checksum field at bytes 16 to 19 lies inside the 92 bytes summed, so it must be zero
    // while the sum is taken.
    store32(header, 16, 0);
    store32(header, 16, crc32(header.first(header_crc_size)));
}

} // namespace

std::string make_image(const std::string &path, std::uint64_t size,
                       const std::vector<std::string> &sgdisk_args) {
    if (std::string e = resize(path, size); !e.empty())
        return e;
    if (sgdisk_args.empty())
        return {};
    std::vector<std::string> args{"sgdisk"};
    args.insert(args.end(), sgdisk_args.begin(), sgdisk_args.end());
    args.push_back(path);
    ts::RunResult r = ts::run(args);
    if (r.status != 0)
        return "sgdisk failed: " + r.out + r.err;
    return {};
}

std::string resize(const std::string &path, std::uint64_t size) {
    // Without O_TRUNC an existing image keeps its contents up to the new size, so a partitioned
    // image can be grown.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot create " + path;
    int r = ::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
    return r == 0 ? std::string{} : "cannot resize " + path;
}

std::string verify_problems(const std::string &path) {
    ts::RunResult r = ts::run({"sgdisk", "-v", path});
    // The verdict is taken from the printed text; the exit status is not consulted.
    if (r.out.find("No problems found.") != std::string::npos)
        return {};
    return r.out + r.err;
}

std::int64_t last_sector(const std::string &path, int part) {
    ts::RunResult r = ts::run({"sgdisk", "-i", std::to_string(part), path});
    std::smatch m;
    static const std::regex last("Last sector: ([0-9]+)");
    if (!std::regex_search(r.out, m, last))
        return -1;
    return std::stoll(m[1]);
}

std::string fingerprint(const std::string &path) {
    file f(path, O_RDONLY | O_CLOEXEC);
    if (f.fd() < 0)
        return "cannot open";
    struct stat st {};
    ::fstat(f.fd(), &st);
    std::string out = "size " + std::to_string(st.st_size) + "\n";
    off_t at = 0;
    while (true) {
        // Fails once no data follows, which ends the loop. In a 1 MiB file with data only in its
        // first 4096 bytes, the first pass records "data 0-4096" and the second search, from 4096,
        // finds nothing.
        off_t data = ::lseek(f.fd(), at, SEEK_DATA);
        if (data < 0)
            break;
        // The end of the file counts as a hole, so data running up to the end still gets an end
        // offset.
        off_t hole = ::lseek(f.fd(), data, SEEK_HOLE);
        out += "data " + std::to_string(data) + "-" + std::to_string(hole) + "\n";
        std::string bytes(static_cast<std::size_t>(hole - data), '\0');
        if (::pread(f.fd(), bytes.data(), bytes.size(), data) != static_cast<ssize_t>(bytes.size()))
            return "cannot read";
        out += bytes;
        at = hole;
    }
    return out;
}

std::vector<std::byte> read_at(const std::string &path, std::uint64_t offset, std::size_t size) {
    file f(path, O_RDONLY | O_CLOEXEC);
    std::vector<std::byte> buf(size);
    ssize_t n = ::pread(f.fd(), buf.data(), size, static_cast<off_t>(offset));
    // A failed open or read gives an empty buffer and a read across the end a short one, so
    // callers detect both by comparing sizes.
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
}

bool write_at(const std::string &path, std::uint64_t offset, std::span<const std::byte> data) {
    file f(path, O_WRONLY | O_CLOEXEC);
    return ::pwrite(f.fd(), data.data(), data.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(data.size());
}

std::uint32_t crc32(std::span<const std::byte> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::byte b : data) {
        c ^= std::to_integer<std::uint32_t>(b);
        for (int bit = 0; bit < 8; ++bit)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

bool patch_header(const std::string &path, const std::function<void(std::span<std::byte>)> &edit,
                  bool reseal) {
    std::vector<std::byte> header = read_at(path, sector, sector);
    if (header.size() != sector)
        return false;
    edit(header);
    if (reseal)
        seal(header);
    return write_at(path, sector, header);
}

bool patch_entries(const std::string &path,
                   const std::function<void(std::span<std::byte>, std::uint32_t)> &edit) {
    std::vector<std::byte> header = read_at(path, sector, sector);
    if (header.size() != sector)
        return false;
    std::uint64_t lba = load64(header, 72);
    std::uint32_t count = load32(header, 80), size = load32(header, 84);
    std::vector<std::byte> entries = read_at(path, lba * sector, std::size_t{count} * size);
    if (entries.size() != std::size_t{count} * size)
        return false;
    edit(entries, size);
    store32(header, 88, crc32(entries));
    seal(header);
    return write_at(path, lba * sector, entries) && write_at(path, sector, header);
}

} // namespace gi
