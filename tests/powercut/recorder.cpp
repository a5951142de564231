// A pass-through FUSE file system that logs every change and every flush
// made through it, so that the state a power cut would leave on the disk can
// be rebuilt afterwards (rebuild.py).
//
// Usage: powercut_recorder BACKING MOUNTPOINT [--log FILE --blobs DIR]
//                          [--data PREFIX]... [FUSE OPTION]...
//
// Without --log it only passes through. The log has one JSON object per
// line, numbered by "seq", with its time ("t", in ns). Files are named by
// the backing file's inode number ("ino"), directory entries by their
// directory's inode and their name, so hard links and renames are followed.
// At each fsync the file's whole content goes into BLOBS/SEQ, and so does
// the content ext4 would write out by itself: the source of a rename over an
// existing file, and a file truncated to zero at its release. Writes to
// files below a --data prefix carry their bytes too (BLOBS/SEQ as "data").
//
// The daemon runs single-threaded: each operation's inode lookups and its
// effect on the backing directory happen as one step, in the log's order.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Recorder {
    int root = -1;
    FILE* log = nullptr;
    std::string blobs;
    std::vector<std::string> data_prefixes;
    unsigned long long seq = 0;
    // Inodes truncated to zero since their last release: ext4 writes such a
    // file out when it is closed.
    std::set<ino_t> truncated;
};

Recorder g;

struct Handle {
    int fd;
    ino_t ino;
    bool data;
    bool writable;
};

struct DirHandle {
    DIR* dir;
    ino_t ino;
};

// Open files and directories by the number the kernel is given for them.
std::map<uint64_t, Handle> g_files;
std::map<uint64_t, DirHandle> g_dirs;
uint64_t g_next_handle = 1;

Handle* handle(const fuse_file_info* fi) { return &g_files.at(fi->fh); }
DirHandle* dir_handle(const fuse_file_info* fi) { return &g_dirs.at(fi->fh); }

// "/a/b" as the kernel names it, relative to the backing root.
std::string rel(const char* path) {
    if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) return ".";
    return path[0] == '/' ? std::string(path + 1) : std::string(path);
}

std::string parent_of(const std::string& r) {
    auto slash = r.rfind('/');
    return slash == std::string::npos ? std::string(".") : r.substr(0, slash);
}

std::string name_of(const std::string& r) {
    auto slash = r.rfind('/');
    return slash == std::string::npos ? r : r.substr(slash + 1);
}

long long ino_at(const std::string& r) {
    struct stat st{};
    if (fstatat(g.root, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    return static_cast<long long>(st.st_ino);
}

bool is_regular_at(const std::string& r) {
    struct stat st{};
    return fstatat(g.root, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool wants_data(const std::string& r) {
    for (const auto& prefix : g.data_prefixes) {
        if (r.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// A JSON string: names are bytes, so every byte above 0x7f is written as
// the code point of the same value (the reader takes them back as Latin-1).
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Starts a log line: the caller adds its fields and calls end().
class Entry {
public:
    explicit Entry(const char* op) : active_(g.log != nullptr) {
        if (!active_) return;
        seq_ = ++g.seq;
        // The time of the change, for the times the rebuilt files carry.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        long long t = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        text_ = "{\"seq\":" + std::to_string(seq_) + ",\"t\":" + std::to_string(t) + ",\"op\":\"" + op + "\"";
    }
    Entry& num(const char* key, long long value) {
        if (active_) text_ += std::string(",\"") + key + "\":" + std::to_string(value);
        return *this;
    }
    Entry& str(const char* key, std::string_view value) {
        if (active_) text_ += std::string(",\"") + key + "\":" + quoted(value);
        return *this;
    }
    // The whole content of an open file, kept as BLOBS/SEQ. The file is
    // opened again for reading: the caller's descriptor may be write-only.
    Entry& content(int file) {
        if (!active_) return *this;
        std::string name = std::to_string(seq_);
        int fd = openat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot open a file again to keep its content");
        int out = openat(AT_FDCWD, (g.blobs + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) fail("cannot create a blob");
        char buf[65536];
        for (off_t off = 0;;) {
            ssize_t n = pread(fd, buf, sizeof buf, off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read a file to keep its content");
            if (n == 0) break;
            if (write(out, buf, static_cast<size_t>(n)) != n) fail("cannot write a blob");
            off += n;
        }
        close(out);
        close(fd);
        return str("content", name);
    }
    Entry& bytes(const char* data, size_t size) {
        if (!active_) return *this;
        std::string name = std::to_string(seq_);
        int out = openat(AT_FDCWD, (g.blobs + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || write(out, data, size) != static_cast<ssize_t>(size)) fail("cannot write a blob");
        close(out);
        return str("data", name);
    }
    void end() {
        if (!active_) return;
        text_ += "}\n";
        if (std::fputs(text_.c_str(), g.log) == EOF || std::fflush(g.log) != 0) fail("cannot write the log");
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "powercut_recorder: %s: %s\n", what, std::strerror(errno));
        std::abort();
    }
    bool active_;
    unsigned long long seq_ = 0;
    std::string text_;
};

void keep_content_at(Entry& entry, const std::string& r) {
    int fd = openat(g.root, r.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    entry.content(fd);
    close(fd);
}

int err() { return -errno; }

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    // No write-back cache: every write(2) reaches the daemon as it is made.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    // Nothing cached in the kernel beyond one request: other names of a
    // hard-linked file see its changes at once.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->use_ino = 1;
    // A file unlinked while open goes at once (no ".fuse_hidden" rename in
    // the log); operations on it then come with its handle only.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    return nullptr;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return fstat(handle(fi)->fd, st) == 0 ? 0 : err();
    return fstatat(g.root, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : err();
}

int op_readlink(const char* path, char* buf, size_t size) {
    ssize_t n = readlinkat(g.root, rel(path).c_str(), buf, size - 1);
    if (n < 0) return err();
    buf[n] = '\0';
    return 0;
}

void log_created(const char* op, const std::string& r, mode_t mode) {
    Entry(op).num("dir", ino_at(parent_of(r))).str("name", name_of(r)).num("ino", ino_at(r)).num("mode", mode & 07777).end();
}

int op_mknod(const char* path, mode_t mode, dev_t dev) {
    std::string r = rel(path);
    if (mknodat(g.root, r.c_str(), mode, dev) != 0) return err();
    log_created(S_ISREG(mode) ? "create" : "mknod", r, mode);
    return 0;
}

int op_mkdir(const char* path, mode_t mode) {
    std::string r = rel(path);
    if (mkdirat(g.root, r.c_str(), mode) != 0) return err();
    log_created("mkdir", r, mode);
    return 0;
}

int remove_entry(const char* op, const char* path, int flags) {
    std::string r = rel(path);
    long long ino = ino_at(r);
    if (unlinkat(g.root, r.c_str(), flags) != 0) return err();
    Entry(op).num("dir", ino_at(parent_of(r))).str("name", name_of(r)).num("ino", ino).end();
    return 0;
}

int op_unlink(const char* path) { return remove_entry("unlink", path, 0); }
int op_rmdir(const char* path) { return remove_entry("rmdir", path, AT_REMOVEDIR); }

int op_symlink(const char* target, const char* path) {
    std::string r = rel(path);
    if (symlinkat(target, g.root, r.c_str()) != 0) return err();
    Entry("symlink").num("dir", ino_at(parent_of(r))).str("name", name_of(r)).num("ino", ino_at(r)).str("target", target).end();
    return 0;
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    std::string source = rel(from);
    std::string target = rel(to);
    long long ino = ino_at(source);
    long long replaced = ino_at(target);
    bool regular = is_regular_at(source);
    if (renameat2(g.root, source.c_str(), g.root, target.c_str(), flags) != 0) return err();
    Entry entry("rename");
    entry.num("sdir", ino_at(parent_of(source))).str("sname", name_of(source));
    entry.num("ddir", ino_at(parent_of(target))).str("dname", name_of(target));
    entry.num("ino", ino).num("replaced", replaced);
    if (flags & RENAME_NOREPLACE) entry.str("flags", "noreplace");
    if (flags & RENAME_EXCHANGE) entry.str("flags", "exchange");
    // ext4 writes out a file renamed over another before the rename commits
    // (not one exchanged with another).
    if (regular && replaced >= 0 && replaced != ino && !(flags & RENAME_EXCHANGE)) keep_content_at(entry, target);
    entry.end();
    return 0;
}

int op_link(const char* from, const char* to) {
    std::string source = rel(from);
    std::string target = rel(to);
    if (linkat(g.root, source.c_str(), g.root, target.c_str(), 0) != 0) return err();
    Entry("link").num("ino", ino_at(target)).num("dir", ino_at(parent_of(target))).str("name", name_of(target)).end();
    return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    long long ino;
    if (fi != nullptr) {
        if (fchmod(handle(fi)->fd, mode) != 0) return err();
        ino = static_cast<long long>(handle(fi)->ino);
    } else {
        std::string r = rel(path);
        if (fchmodat(g.root, r.c_str(), mode, 0) != 0) return err();
        ino = ino_at(r);
    }
    Entry("chmod").num("ino", ino).num("mode", mode & 07777).end();
    return 0;
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi != nullptr) return fchown(handle(fi)->fd, uid, gid) == 0 ? 0 : err();
    return fchownat(g.root, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : err();
}

void log_truncate(ino_t ino, off_t size) {
    if (size == 0) g.truncated.insert(ino);
    Entry("truncate").num("ino", static_cast<long long>(ino)).num("size", size).end();
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) {
        if (ftruncate(handle(fi)->fd, size) != 0) return err();
        log_truncate(handle(fi)->ino, size);
        return 0;
    }
    std::string r = rel(path);
    int fd = openat(g.root, r.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err();
    int rc = ftruncate(fd, size) == 0 ? 0 : err();
    struct stat st{};
    fstat(fd, &st);
    close(fd);
    if (rc == 0) log_truncate(st.st_ino, size);
    return rc;
}

// The backing descriptor never appends by itself: the kernel gives each
// write its offset (the end of the file for O_APPEND), which the log keeps.
int backing_flags(int flags) { return (flags & ~(O_APPEND | O_NOFOLLOW)) | O_CLOEXEC; }

int keep_handle(fuse_file_info* fi, int fd, const std::string& r) {
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        int e = err();
        close(fd);
        return e;
    }
    fi->fh = g_next_handle++;
    g_files.emplace(fi->fh, Handle{fd, st.st_ino, wants_data(r), (fi->flags & O_ACCMODE) != O_RDONLY});
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    std::string r = rel(path);
    int fd = openat(g.root, r.c_str(), backing_flags(fi->flags));
    if (fd < 0) return err();
    int rc = keep_handle(fi, fd, r);
    if (rc == 0 && (fi->flags & O_TRUNC)) log_truncate(handle(fi)->ino, 0);
    return rc;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    std::string r = rel(path);
    bool existed = ino_at(r) >= 0;
    int fd = openat(g.root, r.c_str(), backing_flags(fi->flags) | O_CREAT, mode);
    if (fd < 0) return err();
    int rc = keep_handle(fi, fd, r);
    if (rc != 0) return rc;
    if (!existed) {
        log_created("create", r, mode);
    } else if (fi->flags & O_TRUNC) {
        log_truncate(handle(fi)->ino, 0);
    }
    return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    ssize_t n = pread(handle(fi)->fd, buf, size, off);
    return n < 0 ? err() : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    Handle* h = handle(fi);
    ssize_t n = pwrite(h->fd, buf, size, off);
    if (n < 0) return err();
    Entry entry("write");
    entry.num("ino", static_cast<long long>(h->ino)).num("off", off).num("len", n);
    if (h->data) entry.bytes(buf, static_cast<size_t>(n));
    entry.end();
    return static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) { return fstatvfs(g.root, st) == 0 ? 0 : err(); }

int op_flush(const char*, fuse_file_info*) { return 0; }

// The release of a file opened only for reading tells nothing (unless it
// was truncated through another descriptor) and is left out.
int op_release(const char*, fuse_file_info* fi) {
    Handle* h = handle(fi);
    bool forced = g.truncated.erase(h->ino) != 0;
    if (forced || h->writable) {
        Entry entry("release");
        entry.num("ino", static_cast<long long>(h->ino));
        if (forced) entry.content(h->fd);
        entry.end();
    }
    close(h->fd);
    g_files.erase(fi->fh);
    return 0;
}

// The backing file is not flushed: only the moment and the content count.
int op_fsync(const char*, int datasync, fuse_file_info* fi) {
    Handle* h = handle(fi);
    Entry entry("fsync");
    entry.num("ino", static_cast<long long>(h->ino)).num("datasync", datasync).content(h->fd);
    entry.end();
    return 0;
}

int op_opendir(const char* path, fuse_file_info* fi) {
    int fd = openat(g.root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err();
    struct stat st{};
    fstat(fd, &st);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int e = err();
        close(fd);
        return e;
    }
    fi->fh = g_next_handle++;
    g_dirs.emplace(fi->fh, DirHandle{dir, st.st_ino});
    return 0;
}

// The whole listing in one go (offset 0 for every entry): libfuse keeps it
// and hands it out in pieces.
int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    DIR* dir = dir_handle(fi)->dir;
    rewinddir(dir);
    while (dirent* d = readdir(dir)) {
        struct stat st{};
        st.st_ino = d->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(d->d_type));
        if (fill(buf, d->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
    closedir(dir_handle(fi)->dir);
    g_dirs.erase(fi->fh);
    return 0;
}

int op_fsyncdir(const char*, int datasync, fuse_file_info* fi) {
    Entry("fsyncdir").num("ino", static_cast<long long>(dir_handle(fi)->ino)).num("datasync", datasync).end();
    return 0;
}

int op_access(const char* path, int mask) {
    return faccessat(g.root, rel(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : err();
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (fi != nullptr) return futimens(handle(fi)->fd, tv) == 0 ? 0 : err();
    return utimensat(g.root, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : err();
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "powercut_recorder: %s\nusage: powercut_recorder BACKING MOUNTPOINT [--log FILE --blobs DIR] "
                 "[--data PREFIX]... [FUSE OPTION]...\n",
                 why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage("a backing directory and a mount point are needed");
    g.root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g.root < 0) usage("the backing directory cannot be opened");
    std::vector<char*> fuse_args{argv[0], argv[2]};
    std::string log_path;
    for (int i = 3; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--log" || arg == "--blobs" || arg == "--data") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--log") log_path = value;
            if (arg == "--blobs") g.blobs = value;
            if (arg == "--data") g.data_prefixes.push_back(value);
        } else {
            fuse_args.push_back(argv[i]);
        }
    }
    if (!log_path.empty()) {
        if (g.blobs.empty()) usage("--log needs --blobs");
        // libfuse moves the daemon to "/" as it starts.
        char* blobs = realpath(g.blobs.c_str(), nullptr);
        if (blobs == nullptr) usage("the blob directory cannot be found");
        g.blobs = blobs;
        std::free(blobs);
        g.log = std::fopen(log_path.c_str(), "we");
        if (g.log == nullptr) usage("the log cannot be created");
    }
    // In the foreground, single-threaded; the kernel checks permissions as
    // for any file system (git and nuk rely on modes such as 0444 objects).
    static char foreground[] = "-f";
    static char single[] = "-s";
    static char options_flag[] = "-o";
    static char options[] = "default_permissions,fsname=powercut,subtype=powercut";
    fuse_args.insert(fuse_args.end(), {foreground, single, options_flag, options});
    fuse_args.push_back(nullptr);

    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    ops.access = op_access;
    ops.utimens = op_utimens;
    // No lock operations: the kernel keeps flock(2) and fcntl locks itself,
    // as on a local disk, and they vanish with a cut as there.
    int rc = fuse_main(static_cast<int>(fuse_args.size()) - 1, fuse_args.data(), &ops, nullptr);
    if (g.log != nullptr) std::fclose(g.log);
    return rc;
}
