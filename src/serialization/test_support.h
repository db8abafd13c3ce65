// Helpers shared by the serialization unit tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/alloc.h"

namespace callvane::test {

// "01 80 0a" -> bytes (spaces optional).
inline Vector<uint8_t> hex(std::string_view text) {
    Vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s.push_back(' ');
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs `body` in a forked child whose address space may grow by only
// `headroom` bytes beyond what it has; the child's exit status is body's
// result (0 for success), 128 + signal when it died, -1 when it hung.
template <class F>
int in_child_with_little_memory(size_t headroom, F&& body) {
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        alarm(20);
        size_t vm_kb = 0;
        if (FILE* f = fopen("/proc/self/status", "r")) {
            char line[256];
            while (fgets(line, sizeof line, f)) {
                if (sscanf(line, "VmSize: %zu kB", &vm_kb) == 1) break;
            }
            fclose(f);
        }
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = vm_kb * 1024 + headroom;
        if (vm_kb == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(99);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace callvane::test
