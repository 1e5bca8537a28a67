// What /proc tells of a process: its threads, all of them or those of one kernel name, its open
// descriptors and its resident memory. -1 when the process is gone.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace nimbrolan::testing {

inline int proc_threads(pid_t pid, const std::string& name = {}) {
    int count = 0;
    const std::string dir_name = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(dir_name.c_str());
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (name.empty()) {
            ++count;
            continue;
        }
        std::ifstream comm(dir_name + "/" + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    ::closedir(dir);
    return count;
}

// For the X server: one descriptor per client connection besides its own.
inline int proc_open_fds(pid_t pid) {
    int count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

inline long proc_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace nimbrolan::testing
