// A writer of a replaced file killed between making its temporary and the
// rename, as a crash or a kill leaves it: run in a child process that dies
// by SIGKILL with the temporary open.
#pragma once

#include "ytar_vesk_pal_replacement_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ytar_vesk_test {

// The temporary the killed writer of path left, or "" when it was not made.
inline std::string killedWriter(const std::string& path) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ytar::vesk::replacement_file file(path);
        const std::string& name = file.temporary();
        if (!!file && file.write("part", 4) && ::write(pipeFds[1], name.data(), name.size()) == ssize_t(name.size()))
            ::raise(SIGKILL);
        ::_exit(1);
    }
    ::close(pipeFds[1]);
    std::string name;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) name.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "";
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? name : "";
}

}  // namespace ytar_vesk_test
