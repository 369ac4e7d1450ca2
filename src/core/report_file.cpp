// The report files: written under a temporary name beside the target and
// renamed over it when whole, or written in place where that cannot be.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sys.h"
#include "core/temp_names.h"

namespace tervalin::sys {

namespace {

// The part of a file name after its last slash, and the folder before it
// ("." when none).
std::string folder_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside path under a name of its own (".NAME.XXXXXX"), created
// with O_EXCL so that nothing already there, a planted link included, is
// ever opened; mode as a new file gets it, or the existing target's. Its
// descriptor, or -1 with errno set.
int create_temp(const std::string& path, const struct stat* existing, std::string* temp) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string folder = folder_of(path);
    // Short enough for a file name whatever the target's length.
    std::string base = base_of(path).substr(0, 200);
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        std::string name = folder + "/." + base + ".";
        for (unsigned char r : random)
            name += letters[r % (sizeof letters - 1)];
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        if (existing != nullptr && fchmod(fd, existing->st_mode & 07777) != 0) {
            int err = errno;
            close(fd);
            unlink(name.c_str());
            errno = err;
            return -1;
        }
        *temp = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// The descriptor under a report file's stream, with the first failure of
// its writes, which the stream itself does not keep.
struct report_sink {
    int fd = -1;
    int failure = 0;
};

ssize_t sink_write(void* cookie, const char* buf, std::size_t size) {
    auto* sink = static_cast<report_sink*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(sink->fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (sink->failure == 0)
                sink->failure = n < 0 ? errno : EIO;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int sink_close(void* cookie) {
    auto* sink = static_cast<report_sink*>(cookie);
    int r = close(sink->fd);
    delete sink;
    return r;
}

// A stream writing to fd, which it owns from now on, into f; false with
// errno set (fd closed).
bool attach_stream(int fd, report_file* f) {
    auto* sink = new report_sink{fd, 0};
    cookie_io_functions_t io{};
    io.write = sink_write;
    io.close = sink_close;
    f->stream = fopencookie(sink, "w", io);
    if (f->stream == nullptr) {
        int err = errno;
        close(fd);
        delete sink;
        errno = err;
        return false;
    }
    f->failure = &sink->failure;
    return true;
}

// Whether the existing file at path (st) may be replaced by a new one: a
// regular file that this user may write, and may also rename over (in a
// folder with the sticky bit, one of this user's, or in a folder of theirs).
// Else it is written in place, where a plain opening decides.
bool may_replace(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || access(path.c_str(), W_OK) != 0)
        return false;
    struct stat dir {};
    if (stat(folder_of(path).c_str(), &dir) != 0)
        return false;
    uid_t me = geteuid();
    return (dir.st_mode & S_ISVTX) == 0 || st.st_uid == me || dir.st_uid == me;
}

}  // namespace

bool open_report(const char* name, report_file* f) {
    *f = report_file{};
    f->target = name;
    f->path = name;
    struct stat st {};
    bool dangling = false;  // a link to nothing: the opening in place creates what it names
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = realpath(name, nullptr);
        if (real != nullptr)
            f->path = real;
        dangling = real == nullptr;
        std::free(real);
    }
    bool exists = stat(f->path.c_str(), &st) == 0;
    if (!dangling && (!exists || may_replace(f->path, st))) {
        int fd = create_temp(f->path, exists ? &st : nullptr, &f->temp);
        if (fd >= 0) {
            if (!attach_stream(fd, f)) {
                int err = errno;
                unlink(f->temp.c_str());
                f->temp.clear();
                errno = err;
                return false;
            }
            f->slot = keep_temp_name(f->temp);
            return true;
        }
    }
    // In place, as a plain opening for writing does it.
    f->path = name;
    f->temp.clear();
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0 && attach_stream(fd, f);
}

bool commit_report(report_file* f) {
    if (f->stream == nullptr)
        return true;
    bool flushed = std::fflush(f->stream) == 0;
    int err = *f->failure;
    if (err == 0 && !flushed)
        err = EIO;
    if (std::fclose(f->stream) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    f->stream = nullptr;
    f->failure = nullptr;
    if (!f->temp.empty()) {
        if (err == 0 && rename(f->temp.c_str(), f->path.c_str()) != 0)
            err = errno;
        if (err != 0)
            unlink(f->temp.c_str());
        forget_temp_name(f->slot);
        f->slot = -1;
        f->temp.clear();
    }
    errno = err;
    return err == 0;
}

void discard_report(report_file* f) {
    if (f->stream != nullptr)
        std::fclose(f->stream);
    f->stream = nullptr;
    f->failure = nullptr;
    if (!f->temp.empty()) {
        unlink(f->temp.c_str());
        forget_temp_name(f->slot);
    }
    f->slot = -1;
    f->temp.clear();
}

}  // namespace tervalin::sys
