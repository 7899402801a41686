/*
 * Compresses and inflates buffers with zlib, and adds and extracts zip entries with minizip. An
 * archive is never changed in place: zip_add_buffer copies it to a temp_file beside it, add_entry
 * extends the copy, and commit renames that over the original. zip_add_string and zip_add_file end
 * in zip_add_buffer, while zip_extract_to_file writes the result of zip_extract_to_string through
 * the same temp_file steps. The public functions return 0 or -1 and assign their output string
 * only on success.
 */
#include "zip_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace orvex::commons {
namespace {

// Entries larger than this are not read into memory.
constexpr uint64_t kMaxEntryBytes = 1ULL << 30;
// Needed because mkstemp creates its file readable and writable by the owner only.
constexpr mode_t kNewFileMode = 0644;

// The output room the compressor is given for n input bytes.
size_t compress_room(size_t n) { return std::max(n * 110 / 100 + 128, n + (n / 31744) * 5 + 133); }

// A temporary file beside `path`, removed unless kept.
class temp_file {
public:
    // The name is built beside the target because rename works only within one file system.
    // mkstemp writes the final name into its argument, hence the writable copy with a terminating
    // zero.
    explicit temp_file(const std::string& path) : path_(path + ".XXXXXX") {
        std::vector<char> name(path_.begin(), path_.end());
        name.push_back('\0');
        fd_ = ::mkstemp(name.data());
        if (fd_ >= 0) path_.assign(name.data());
    }
    // When mkstemp failed, path_ still holds the pattern and nothing is removed.
    ~temp_file() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_ && fd_ >= 0) ::unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Moves the file to `target`; false leaves it to be removed.
    bool commit(const std::string& target) {
        // Flushed before the rename, so that after a crash the target name does not stand for
        // contents that never reached the disk. minizip writes through its own handle, but the
        // flush applies to the file, not to the handle.
        if (::fsync(fd_) != 0) return false;
        // Replaces an existing target in one step: a reader sees the old file or the new one,
        // never a part.
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        kept_ = true;
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

// One write may take only a part: of 10 bytes with 4 written, the next round starts 4 further on
// with 6 left. A length of 0 succeeds at once.
bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Writes from the current position of to_fd and leaves it open. After a false result, part of the
// data may already be there.
bool copy_file(const std::string& from, int to_fd) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // Both an error and the end of the file leave the loop below, so that in is closed on each
        // path; only the error clears ok.
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(to_fd, buffer, size_t(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

zip_fileinfo entry_info() {
    zip_fileinfo info{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) {
        info.tmz_date.tm_sec = uInt(local.tm_sec);
        info.tmz_date.tm_min = uInt(local.tm_min);
        info.tmz_date.tm_hour = uInt(local.tm_hour);
        info.tmz_date.tm_mday = uInt(local.tm_mday);
        info.tmz_date.tm_mon = uInt(local.tm_mon);
        // struct tm counts years from 1900, so 100 becomes 2000, while the month stays counted
        // from 0 as minizip expects. If the conversion to local time fails, all fields stay zero.
        info.tmz_date.tm_year = uInt(local.tm_year + 1900);
    }
    return info;
}

// Writes one entry into the archive file at `path` (already holding the old
// archive, if any).
bool add_entry(const std::string& path, bool existing, const std::string& entry, const void* data, size_t length) {
    // The file is opened again by name. In append mode minizip first looks for the archive's
    // directory, so a copy of something that is no archive gives null here.
    zipFile zf = zipOpen64(path.c_str(), existing ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
    if (zf == nullptr) return false;
    const zip_fileinfo info = entry_info();
    // The last argument asks for zip64 sizes, needed once the length no longer fits the 32-bit
    // fields of a plain entry.
    bool ok = zipOpenNewFileInZip64(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    kZipEntryLevel, length >= 0xffffffffULL ? 1 : 0) == ZIP_OK;
    if (ok) {
        const char* p = static_cast<const char*>(data);
        size_t left = length;
        while (ok && left > 0) {
            // minizip takes the length as an unsigned int, so large data goes in pieces of at most
            // 1 GiB: 2.5 GiB is written as 1, 1 and 0.5.
            const unsigned chunk = unsigned(std::min<size_t>(left, 1U << 30));
            ok = zipWriteInFileInZip(zf, p, chunk) == ZIP_OK;
            p += chunk;
            left -= chunk;
        }
        // The close stands before "&& ok" so that it runs even after a failed write; zipClose
        // below is ordered the same way.
        ok = zipCloseFileInZip(zf) == ZIP_OK && ok;
    }
    // Closing writes the archive's directory, so its failure makes the whole file unusable and
    // counts as such.
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

}  // namespace

int compress_buffer(const std::string& input, std::string& out) {
    if (input.empty()) return -1;
    // The larger of two estimates: for 1 byte 129 and 134, so 134; for 1000 bytes 1228 and 1133,
    // so 1228.
    std::string buffer(compress_room(input.size()), '\0');
    // Passed in as the room available and returned as the size used, to which the buffer is then
    // cut.
    uLongf length = uLongf(buffer.size());
    if (compress2(reinterpret_cast<Bytef*>(&buffer[0]), &length, reinterpret_cast<const Bytef*>(input.data()),
                  uLong(input.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return -1;
    }
    buffer.resize(length);
    out = std::move(buffer);
    return 0;
}

int uncompress_buffer(const std::string& input, std::string& out) {
    if (input.empty()) return -1;
    // The full cap is allocated for each call, however small the input. A stream that needs more
    // room makes uncompress fail, which is how the cap is enforced.
    std::string buffer(kMaxInflatedBytes, '\0');
    uLongf length = uLongf(buffer.size());
    if (uncompress(reinterpret_cast<Bytef*>(&buffer[0]), &length, reinterpret_cast<const Bytef*>(input.data()),
                   uLong(input.size())) != Z_OK) {
        return -1;
    }
    buffer.resize(length);
    out = std::move(buffer);
    return 0;
}

int zip_add_string(const std::string& archive, const std::string& entry, const std::string& data) {
    return zip_add_buffer(archive, entry, data.data(), data.size());
}

int zip_add_buffer(const std::string& archive, const std::string& entry, const void* data, size_t length) {
    if (archive.empty() || entry.empty() || data == nullptr || length == 0) return -1;
    struct stat st {};
    // Any failure of stat counts as "no archive yet"; a folder or device at that path is refused
    // below.
    const bool existing = ::stat(archive.c_str(), &st) == 0;
    if (existing && !S_ISREG(st.st_mode)) return -1;
    // From here on, each early return lets the destructor remove the temporary file, and the
    // archive stays as it was.
    temp_file temp(archive);
    if (!temp.ok()) return -1;
    if (existing && !copy_file(archive, temp.fd())) return -1;
    if (!add_entry(temp.path(), existing, entry, data, length)) return -1;
    ::fchmod(temp.fd(), existing ? (st.st_mode & 07777) : kNewFileMode);
    return temp.commit(archive) ? 0 : -1;
}

int zip_add_file(const std::string& archive, const std::string& entry, const std::string& file) {
    if (file.empty()) return -1;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string data;
    struct stat st {};
    // Opening a folder for reading succeeds, so the type is checked here, on the open descriptor.
    // An empty file is refused, as zip_add_buffer refuses empty data.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (ok) {
        data.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, &data[got], data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        // A file that shrank while being read ends early and fails. Bytes appended after the fstat
        // are not read.
        ok = got == data.size();
    }
    ::close(fd);
    return ok ? zip_add_buffer(archive, entry, data.data(), data.size()) : -1;
}

int zip_extract_to_string(const std::string& archive, const std::string& entry, std::string& out) {
    if (archive.empty() || entry.empty()) return -1;
    unzFile uf = unzOpen64(archive.c_str());
    if (uf == nullptr) return -1;
    int result = -1;
    // 2: names compared without regard to case.
    if (unzLocateFile(uf, entry.c_str(), 2) == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
            info.uncompressed_size <= kMaxEntryBytes && unzOpenCurrentFile(uf) == UNZ_OK) {
            // Allocated from the size recorded in the archive, which is why the limit is checked
            // in the condition above.
            std::string data(size_t(info.uncompressed_size), '\0');
            size_t got = 0;
            bool ok = true;
            // An entry of size 0 skips this loop and succeeds with an empty string.
            while (got < data.size()) {
                const int n = unzReadCurrentFile(uf, &data[got], unsigned(std::min<size_t>(data.size() - got, 1U << 30)));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                got += size_t(n);
            }
            // Nothing past the recorded size; the close checks the CRC.
            char extra;
            // Asking for one more byte must give 0: a positive count means that the entry is
            // longer than its recorded size.
            if (ok && unzReadCurrentFile(uf, &extra, 1) != 0) ok = false;
            if (unzCloseCurrentFile(uf) != UNZ_OK) ok = false;
            if (ok) {
                out = std::move(data);
                result = 0;
            }
        }
    }
    unzClose(uf);
    return result;
}

// entry is both the name looked up and the path written, so its folder must already exist for the
// temporary file. Extraction comes first, so a missing entry creates no file.
int zip_extract_to_file(const std::string& archive, const std::string& entry) {
    std::string data;
    if (zip_extract_to_string(archive, entry, data) != 0) return -1;
    temp_file temp(entry);
    if (!temp.ok()) return -1;
    if (!write_all(temp.fd(), data.data(), data.size())) return -1;
    ::fchmod(temp.fd(), kNewFileMode);
    return temp.commit(entry) ? 0 : -1;
}

}  // namespace orvex::commons
