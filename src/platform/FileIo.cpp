/*
 * Wraps POSIX calls in loops that retry EINTR and partial transfers, and reports failure as false
 * or an errno value. RenameNoReplace falls back step by step when the kernel or the filesystem
 * lacks the no-replace flag. SyncFolder and SyncFolderOf fsync a directory so that a new or
 * renamed entry in it lasts.
 */
#include "platform/FileIo.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteFull(int fd, const void* data, size_t size, size_t& written)
{
    written = 0;
    const auto* p = static_cast<const char*>(data);
    while (written < size) {
        const ssize_t n = ::write(fd, p + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of zero bytes makes no progress, so returning false here keeps the loop from
        // running forever.
        if (n == 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset)
{
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's offset alone. A result of 0 means the file ended before
        // `size` bytes, which gives false.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int DataSync(int fd)
{
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool IsFolder(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int MakeFolders(const std::string& path, mode_t mode)
{
    if (path.empty())
        return ENOENT;
    // Each prefix that ends before a slash, then the whole path.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0) {
            const int err = errno;
            // An existing name that is not a folder is reported as ENOTDIR.
            if (err != EEXIST || !IsFolder(part))
                return err == EEXIST ? ENOTDIR : err;
        }
        if (end == std::string::npos)
            return 0;
    }
}

int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    // Only errors that mean the flag is unsupported fall through to the fallbacks.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return err;
    // Filesystems without the flag: a hard link refuses a taken name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP)
        return err;
    // Nor hard links (FAT and the like): look first, then rename.
    if (Exists(to))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool SyncFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // Example: "file" gives ".", "/file" gives "/" and "a/b/file" gives "a/b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return SyncFolder(folder.c_str());
}

bool SyncFolder(const char* folder)
{
    // O_DIRECTORY makes the open fail when `folder` is not a folder.
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    // Some filesystems cannot sync a folder at all; their entries are as
    // durable as they will get.
    return result == 0 || errno == EINVAL || errno == EROFS;
}
