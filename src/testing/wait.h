// Helpers shared by tests that watch background threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace callvane::testing {

// Polls `cond` every 5 ms until it holds or `timeout_ms` have passed.
template <class F>
bool wait_until(F&& cond, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Names of this process's threads.
inline std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name)) names.insert(name);
    }
    closedir(d);
    return names;
}

}  // namespace callvane::testing
