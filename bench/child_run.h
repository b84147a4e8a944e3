// The benchmarks run the firmware in a child process each time, so that its statics start
// fresh: the child writes what it measured to a pipe and ends, the parent reads it all.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Writes all of `bytes` to `fd`; in the child, which ends at once if the pipe fails.
inline void write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            _exit(1);
        done += static_cast<size_t>(n);
    }
}

struct ChildResult {
    std::string bytes; // all the child wrote
    int status = 0;    // as waitpid gives it
};

// Forks; the child runs `child` with the pipe's write end and must end with _exit (the
// firmware's run never returns). Returns what it wrote once it has ended.
inline ChildResult run_in_child(const std::function<void(int out)> &child) {
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    pid_t pid = fork();
    if (pid < 0)
        std::exit(1);
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(1);
    }
    close(fds[1]);
    ChildResult result;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        result.bytes.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

} // namespace bench
