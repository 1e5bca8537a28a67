// Sends the process log to a temporary file so tests can read what was logged.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"

namespace nimbrolan::testing {

class LogCapture {
  public:
    // Installs the log (once per process, everything at trace level) and starts reading from its end.
    LogCapture() : offset_(size()) {}

    // Every line logged since construction or the previous call.
    std::string take() {
        const long end = size();
        std::string out(static_cast<std::size_t>(end - offset_), '\0');
        std::size_t read = 0;
        while (read < out.size()) {
            const ssize_t n = ::pread(sink().reader, out.data() + read, out.size() - read,
                                      static_cast<off_t>(offset_) + static_cast<off_t>(read));
            if (n <= 0) break;
            read += static_cast<std::size_t>(n);
        }
        out.resize(read);
        // A line still being written is left for the next call.
        const std::size_t complete = out.rfind('\n');
        out.resize(complete == std::string::npos ? 0 : complete + 1);
        offset_ += static_cast<long>(out.size());
        return out;
    }

  private:
    // The log appends to the file through its own stream; tests read it through a descriptor of their
    // own, at an offset of their own. Reading never moves the writers' position, so lines logged
    // while a test reads are neither overwritten nor skipped.
    struct Sink {
        std::FILE* writer = nullptr;
        int reader = -1;
    };
    static const Sink& sink() {
        static const Sink s = [] {
            char path[] = "/tmp/nimbrolan-test-log-XXXXXX";
            const int fd = ::mkstemp(path);
            if (fd < 0) throw std::runtime_error("cannot create the test log file");
            Sink made;
            made.writer = std::fopen(path, "a");
            made.reader = fd;
            ::unlink(path);
            if (made.writer == nullptr) throw std::runtime_error("cannot open the test log file");
            log::install(*log::Filter::parse("trace"), false, made.writer);
            return made;
        }();
        return s;
    }
    static long size() {
        struct stat info {};
        if (::fstat(sink().reader, &info) != 0) return 0;
        return static_cast<long>(info.st_size);
    }
    long offset_;
};

}  // namespace nimbrolan::testing
