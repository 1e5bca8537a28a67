// What happens when the OS random source fails: the key exchange treats it as impossible and aborts with
// one message; creating the device key reports it as an error. The failure is made real with a seccomp
// filter that answers getrandom with ENOSYS, inside the death-test child only.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "auth/device_key.h"
#include "auth/pake.h"
#include "auth/password.h"

namespace nimbrolan::auth {
namespace {

// Installs a filter on the calling process that loads the syscall number, returns ENOSYS for
// getrandom and allows everything else. Jump offsets 0 and 1 pick the errno return on a match and
// skip to the allow return otherwise. No-new-privs must be set before an unprivileged process may
// install a filter, and if either call fails the process exits with 3, so the expected stderr
// never matches. The filter cannot be removed once installed, which is why only death-test
// children call this.
void break_os_random() {
    sock_filter filter[] = {
        {static_cast<std::uint16_t>(BPF_LD | BPF_W | BPF_ABS), 0, 0, offsetof(seccomp_data, nr)},
        {static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), 0, 1, SYS_getrandom},
        {static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)},
        {static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        std::exit(3);
    }
}

// Reports that no key is stored, so creation is forced; save prints a line that would break the
// exact stderr match.
class EmptyStore final : public DeviceKeyStore {
  public:
    Result<std::optional<DeviceKey>> load() override { return std::optional<DeviceKey>(); }
    Status save(const DeviceKey&) override {
        std::fputs("save must not be reached\n", stderr);
        return {};
    }
};

TEST(OsRandomFailureDeathTest, KeyExchangeScalarsAbortWithOneMessage) {
    // The threadsafe style runs the death-test child as a fresh re-execution of the test binary
    // instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            break_os_random();
            (void)start_handshake("123456789", "abcdef");
        },
        "^the OS random number generator failed: Function not implemented\n$");
    EXPECT_DEATH(
        {
            break_os_random();
            (void)reply_to_handshake("1", "abcdef", "QQ" + std::string(42, 'A'));
        },
        "^the OS random number generator failed: Function not implemented\n$");
    EXPECT_DEATH(
        {
            break_os_random();
            (void)generate_session_password();
        },
        "^the OS random number generator failed: Function not implemented\n$");
}

TEST(OsRandomFailureDeathTest, DeviceKeyCreationReportsTheOsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints the error chain and exits normally with code 0, so this passes only if the
    // failure comes back as an error, not an abort; printing "created" would not match.
    EXPECT_EXIT(
        {
            break_os_random();
            auto key = load_or_create_device_key(std::make_unique<EmptyStore>());
            std::fputs(key.ok() ? "created\n" : (key.error().chain() + "\n").c_str(), stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^the OS random number generator failed: Function not implemented\n$");
}

}  // namespace
}  // namespace nimbrolan::auth
