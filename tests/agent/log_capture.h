// Sends the process log to a temporary file so tests can read what was logged.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "common/log.h"

namespace nimbrolan::testing {

class LogCapture {
  public:
    // Installs the log (once per process, everything at trace level) and starts reading from its end.
    LogCapture() : offset_(size()) {}

    // Everything logged since construction or the previous call.
    std::string take() {
        std::fflush(file());
        const long end = size();
        std::string out(static_cast<std::size_t>(end - offset_), '\0');
        std::fseek(file(), offset_, SEEK_SET);
        const std::size_t read = std::fread(out.data(), 1, out.size(), file());
        out.resize(read);
        std::fseek(file(), 0, SEEK_END);
        offset_ = end;
        return out;
    }

  private:
    static std::FILE* file() {
        static std::FILE* f = [] {
            std::FILE* tmp = std::tmpfile();
            log::install(*log::Filter::parse("trace"), false, tmp);
            return tmp;
        }();
        return f;
    }
    static long size() {
        std::fflush(file());
        std::fseek(file(), 0, SEEK_END);
        return std::ftell(file());
    }
    long offset_;
};

}  // namespace nimbrolan::testing
