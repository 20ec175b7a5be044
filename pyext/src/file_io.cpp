#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "destination_path.h"

namespace tessalumen::py {

std::atomic<std::uint64_t> NEXT_TEMPORARY_FILE{0};

namespace {

constexpr const char* WRITE_ZERO_MESSAGE = "failed to write whole buffer";
constexpr const char* NO_TEMPORARY_MESSAGE = "could not allocate a temporary sibling file";
constexpr const char* NO_FILE_NAME_MESSAGE = "destination must have a file name";
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr mode_t PERMISSION_BITS = 0777;

template <class T>
using IoResult = std::expected<T, IoError>;

std::unexpected<IoError> os_error() { return std::unexpected(IoError::from_errno(errno)); }

// Closes the descriptor on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    [[nodiscard]] int get() const { return fd_; }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

template <class Open>
int open_retrying(Open open) {
    int fd;
    do {
        fd = open();
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Only regular files are read or replaced: opening a FIFO waits for the other
// end, and a device can yield bytes without end or act when opened. A
// directory keeps the system's own description.
IoResult<void> require_regular_file(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    return std::unexpected(IoError::own(0, NOT_REGULAR_FILE_MESSAGE));
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (written == 0) return std::unexpected(IoError::own(0, WRITE_ZERO_MESSAGE));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

IoError nul_in_path() { return IoError::own(EINVAL, NUL_IN_PATH_MESSAGE); }

IoResult<FileDescriptor> open_directory(const std::string& path) {
    const int fd = open_retrying([&path] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return os_error();
    return FileDescriptor(fd);
}

// The file a write replaces or creates: a name in an opened directory, and
// what is there now.
struct WriteTarget {
    FileDescriptor directory;
    std::string name;
    std::optional<struct stat> existing;  // a regular file the caller may write
};

// Follows a symbolic link at the destination to the file it names, so that
// the link stays and its target is replaced, as a plain write would write
// through it. A link to nothing is refused rather than creating the file it
// names; a loop fails with the system's description.
IoResult<WriteTarget> follow_link(const std::string& destination) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(destination.c_str(), nullptr), &std::free);
    if (!resolved) {
        if (errno == ENOENT) return std::unexpected(IoError::own(ENOENT, DANGLING_LINK_MESSAGE));
        return os_error();
    }
    const std::string target(resolved.get());
    const std::optional<std::string_view> name = file_name_of(target);
    if (!name) return std::unexpected(IoError::from_errno(EISDIR));  // the root directory
    auto directory = open_directory(parent_of(target));
    if (!directory) return std::unexpected(std::move(directory.error()));
    return WriteTarget{std::move(*directory), std::string(*name), std::nullopt};
}

IoResult<WriteTarget> resolve_write_target(const std::string& destination, std::string_view name) {
    auto directory = open_directory(parent_of(destination));
    if (!directory) return std::unexpected(std::move(directory.error()));
    WriteTarget target{std::move(*directory), std::string(name), std::nullopt};

    struct stat info {};
    if (::fstatat(target.directory.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return target;
        return os_error();
    }
    if (S_ISLNK(info.st_mode)) {
        auto followed = follow_link(destination);
        if (!followed) return std::unexpected(std::move(followed.error()));
        target = std::move(*followed);
        if (::fstatat(target.directory.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    }
    if (auto regular = require_regular_file(info); !regular) return std::unexpected(std::move(regular.error()));

    // The rename below could replace a file the caller may not write: open it
    // for writing as a plain write would, without truncating it, and let the
    // system refuse. O_NONBLOCK keeps the open from waiting on a lease, or on
    // a FIFO put in the file's place meanwhile.
    const int fd = open_retrying([&target] {
        return ::openat(target.directory.get(), target.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0 && errno == EWOULDBLOCK) {
        // Another process holds a lease on the file: the open got past the
        // permission check and would only wait for the lease to be broken,
        // which the rename does not need.
        target.existing = info;
        return target;
    }
    if (fd < 0) return os_error();
    const FileDescriptor existing(fd);
    if (::fstat(fd, &info) != 0) return os_error();
    if (auto regular = require_regular_file(info); !regular) return std::unexpected(std::move(regular.error()));
    target.existing = info;
    return target;
}

// The replacement keeps the replaced file's permission bits, and its owner
// and group where the system lets the caller set them (a caller without
// privilege can only choose a group it belongs to).
IoResult<void> keep_attributes(int fd, const struct stat& replaced) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) return os_error();
    if (created.st_uid != replaced.st_uid || created.st_gid != replaced.st_gid) {
        if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
            (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
        }
    }
    const mode_t wanted = replaced.st_mode & PERMISSION_BITS;
    if ((created.st_mode & PERMISSION_BITS) != wanted && ::fchmod(fd, wanted) != 0) return os_error();
    return {};
}

// Moves the written temporary over the destination. A destination written
// with trailing separators or "." parts after its file name ("out.png/",
// "out.png/.") names a directory: the rename goes to the path as given, so
// the system refuses it as it refuses a plain rename there, instead of the
// file being written under its bare name.
int rename_into_place(int directory, const std::string& temporary, const std::string& destination,
                      std::string_view destination_name, const WriteTarget& target) {
    if (!destination.ends_with(destination_name)) {
        return ::renameat(directory, temporary.c_str(), AT_FDCWD, destination.c_str());
    }
    return ::renameat(directory, temporary.c_str(), directory, target.name.c_str());
}

}  // namespace

IoError IoError::from_errno(int code) {
    char buffer[256];
    const char* description = ::strerror_r(code, buffer, sizeof buffer);
    return {code, std::string(description) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::own(int code, std::string message) { return {code, std::move(message)}; }

std::expected<Bytes, ReadFailure> read_encoded(const std::string& path, std::optional<std::uint64_t> limit) {
    if (holds_nul(path)) return std::unexpected(nul_in_path());
    // The path is checked before it is opened, since opening a device can
    // itself act; the opened file is checked again in case the path changed
    // meanwhile, and O_NONBLOCK keeps a FIFO put in its place from blocking
    // the open.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return os_error();
    if (auto regular = require_regular_file(info); !regular) return std::unexpected(std::move(regular.error()));
    const int fd = open_retrying([&path] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return os_error();
    FileDescriptor file(fd);
    if (::fstat(fd, &info) != 0) return os_error();
    if (auto regular = require_regular_file(info); !regular) return std::unexpected(std::move(regular.error()));

    // At most limit + 1 bytes are read, so an oversized file costs no more than that.
    const std::uint64_t cap = limit ? (*limit == UINT64_MAX ? UINT64_MAX : *limit + 1) : UINT64_MAX;
    Bytes bytes;
    try {
        if (info.st_size > 0) {
            bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), cap)));
        }
        while (bytes.size() < cap) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, cap - bytes.size()));
            const std::size_t old_size = bytes.size();
            bytes.resize(old_size + want);
            const ssize_t got = ::read(fd, bytes.data() + old_size, want);
            if (got < 0) {
                bytes.resize(old_size);
                if (errno == EINTR) continue;
                return os_error();
            }
            bytes.resize(old_size + static_cast<std::size_t>(got));
            if (got == 0) break;
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::from_errno(ENOMEM));
    }
    if (limit && bytes.size() > *limit) return std::unexpected(TooLarge{bytes.size(), *limit});
    return bytes;
}

std::string temporary_file_name(std::string_view name, std::uint64_t counter) {
    const std::string suffix = ".tessalumen-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
    std::string readable = replace_invalid_utf8(name);
    // Room for the leading "." and the suffix, which keeps the name unique.
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    if (readable.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(readable[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        readable.resize(cut);
    }
    return "." + readable + suffix;
}

std::expected<void, IoError> write_atomically(const std::string& destination, std::span<const std::uint8_t> bytes) {
    const std::optional<std::string_view> name = file_name_of(destination);
    if (!name) return std::unexpected(IoError::own(0, NO_FILE_NAME_MESSAGE));
    if (holds_nul(destination)) return std::unexpected(nul_in_path());
    auto target = resolve_write_target(destination, *name);
    if (!target) return std::unexpected(std::move(target.error()));
    const int directory = target->directory.get();

    // A temporary that replaces a file starts with that file's permission
    // bits (less the umask), so the new content is never more exposed than
    // the old while it is written.
    const mode_t mode = target->existing ? target->existing->st_mode & PERMISSION_BITS : 0666;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < TEMPORARY_FILE_ATTEMPTS && fd < 0; ++attempt) {
        temporary = temporary_file_name(target->name, NEXT_TEMPORARY_FILE.fetch_add(1));
        fd = open_retrying([&] {
            return ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        });
        if (fd < 0 && errno != EEXIST) return os_error();
    }
    if (fd < 0) return std::unexpected(IoError::own(EEXIST, NO_TEMPORARY_MESSAGE));

    std::expected<void, IoError> result;
    {
        FileDescriptor file(fd);
        if (target->existing) result = keep_attributes(fd, *target->existing);
        if (result) result = write_all(fd, bytes);
        if (result && ::fsync(fd) != 0) result = os_error();
    }
    if (result && rename_into_place(directory, temporary, destination, *name, *target) != 0) result = os_error();
    if (!result) ::unlinkat(directory, temporary.c_str(), 0);
    return result;
}

}  // namespace tessalumen::py
