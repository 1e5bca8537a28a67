/*
 * Keeps the device key as raw bytes in one file. load() treats a missing file as "no key yet",
 * reads the contents in 64-byte chunks and leaves validation to auth::device_key_from_item. save()
 * only ever creates a new file and retries interrupted writes. The Fd guard closes the descriptor
 * on every return path.
 */
#include "tests/support/key_file_store.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace nimbrolan::testing {

namespace {

Error os_error(const std::string& what, int error) {
    return Error(std::strerror(error)).context(what);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::optional<auth::DeviceKey>> KeyFileStore::load() {
    Fd file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        // A missing file is not an error; the empty optional lets the caller create and save a
        // fresh key.
        if (errno == ENOENT) return std::optional<auth::DeviceKey>{};
        return os_error("reading the device key from " + path_, errno);
    }
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[64];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error("reading the device key from " + path_, errno);
        }
        if (got == 0) break;
        data.insert(data.end(), buffer, buffer + got);
        // Reading stops once more than 64 bytes have arrived, which bounds memory; the oversized
        // data still goes to device_key_from_item.
        if (data.size() > 64) break;  // far too long already
    }
    return auth::device_key_from_item(std::span<const std::uint8_t>(data));
}

Status KeyFileStore::save(const auth::DeviceKey& key) {
    // O_EXCL makes save fail when the file already exists, so an existing key is never
    // overwritten.
    Fd file{::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) return os_error("saving the device key to " + path_, errno);
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t put = ::write(file.fd, key.data() + done, key.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            // errno is copied before unlink, which can change it.
            const int error = errno;
            ::unlink(path_.c_str());
            return os_error("saving the device key to " + path_, error);
        }
        done += static_cast<std::size_t>(put);
    }
    // A failed fsync returns an error but leaves the written file in place.
    if (::fsync(file.fd) != 0) return os_error("saving the device key to " + path_, errno);
    return {};
}

}  // namespace nimbrolan::testing
