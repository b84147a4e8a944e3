#include "port_lock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace monitor {

namespace {

// "picocom (pid 1234)", or "pid 1234" when its name cannot be read.
std::string process_text(long pid) {
    // The program's name as started (comm is cut at 15 characters).
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string name;
    std::getline(cmdline, name, '\0');
    if (const size_t slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.empty()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
    }
    const std::string id = "pid " + std::to_string(pid);
    return name.empty() ? id : name + " (" + id + ")";
}

bool alive(long pid) {
    return pid > 0 && pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The UUCP lock file's name: the device's path after "/dev/", a '/' as '_' (/dev/ttyUSB0 is
// LCK..ttyUSB0, /dev/pts/3 LCK..pts_3), after links are followed (a /dev/serial/by-id name
// locks the device it stands for).
std::string lock_name(const std::string &path) {
    char real[PATH_MAX];
    std::string name = ::realpath(path.c_str(), real) ? real : path;
    if (name.rfind("/dev/", 0) == 0)
        name.erase(0, 5);
    else if (const size_t slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    for (char &c : name)
        if (c == '/')
            c = '_';
    return "LCK.." + name;
}

// The folder lock files go in: the first of the two that exists.
std::string lock_folder() {
    for (const char *dir : {"/run/lock", "/var/lock"}) {
        struct stat st {};
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            return dir;
    }
    return "";
}

// The pid a lock file holds: ten characters of ASCII decimal and a line feed; -1 for none.
long lock_pid(const std::string &file) {
    std::ifstream in(file);
    long pid = -1;
    if (!(in >> pid))
        return -1;
    return pid;
}

// The first other process that has the terminal `st` open, or "".
std::string holder_by_descriptor(const struct stat &st) {
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return "";
    std::string found;
    const long self = static_cast<long>(::getpid());
    while (const dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
        DIR *dir = ::opendir(fds.c_str());
        if (!dir)
            continue; // not ours to look at
        while (const dirent *f = ::readdir(dir)) {
            struct stat other {};
            if (f->d_name[0] == '.' || ::stat((fds + "/" + f->d_name).c_str(), &other) != 0)
                continue;
            if (S_ISCHR(other.st_mode) && other.st_rdev == st.st_rdev) {
                found = process_text(pid);
                break;
            }
        }
        ::closedir(dir);
        if (!found.empty())
            break;
    }
    ::closedir(proc);
    return found;
}

// The process holding flock on the file `st`, from /proc/locks ("1: FLOCK ADVISORY WRITE
// 1234 00:1e:7 0 EOF": its pid, then the file's device in hex and inode), or "".
std::string holder_by_flock(const struct stat &st) {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, type, advisory, mode, file;
        long pid = 0;
        if (!(fields >> id >> type) || type != "FLOCK" ||
            !(fields >> advisory >> mode >> pid >> file))
            continue;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &inode) == 3 &&
            maj == major(st.st_dev) && min == minor(st.st_dev) && inode == st.st_ino &&
            pid != static_cast<long>(::getpid()))
            return process_text(pid);
    }
    return "";
}

} // namespace

bool PortLock::lock_file(const std::string &path, std::string &error) {
    release();
    inherited_ = false;
    const std::string dir = lock_folder();
    if (dir.empty())
        return true;
    const std::string file = dir + "/" + lock_name(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            const int n =
                std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
            const bool written = ::write(fd, text, static_cast<size_t>(n)) == n;
            ::close(fd);
            if (!written) {
                ::unlink(file.c_str());
                return true;
            }
            lock_path_ = file;
            return true;
        }
        if (errno != EEXIST)
            return true; // no lock file can be written here: flock and exclusive mode remain
        const long pid = lock_pid(file);
        if (alive(pid) && pid != static_cast<long>(::getpid())) {
            error = "held by " + process_text(pid) + ", lock file " + file;
            return false;
        }
        // Left by a process that is gone (or unreadable): it guards nothing.
        ::unlink(file.c_str());
        inherited_ = true;
    }
    return true;
}

bool PortLock::claim(int fd, bool exclusive, bool inherited, std::string &error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
#ifdef TIOCGEXCL
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held) {
        // A pseudo-terminal keeps the mode while its other end is open, after its holder is
        // gone (a monitor killed, whose lock file was left): then, or with nobody else holding
        // it open, the mode guards nothing.
        const std::string who = inherited ? "" : holder_by_descriptor(st);
        if (!who.empty()) {
            error = "held in exclusive mode by " + who;
            return false;
        }
        ::ioctl(fd, TIOCNXCL);
    }
#endif
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            const std::string who = holder_by_flock(st);
            error = "locked by " + (who.empty() ? "another program" : who);
            return false;
        }
        // A file system without flock: the other ways remain.
    }
    if (exclusive)
        ::ioctl(fd, TIOCEXCL);
    return true;
}

void PortLock::let_go(int fd) {
    ::ioctl(fd, TIOCNXCL);
}

void PortLock::release() {
    if (lock_path_.empty())
        return;
    // Only a lock file that is still this process's: a stale-lock cleaner may have replaced it.
    if (lock_pid(lock_path_) == static_cast<long>(::getpid()))
        ::unlink(lock_path_.c_str());
    lock_path_.clear();
}

} // namespace monitor
