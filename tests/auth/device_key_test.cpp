/*
 * Tests load_or_create_device_key against an in-memory store and a scripted random source.
 * FakeStore reads and writes a FakeCredentials held by shared_ptr, so each run() gets a new store
 * object yet sees what an earlier run saved. Entropy::fill hands out a callback that counts draws
 * and either writes rising bytes or returns a set failure. Together they check that a first run
 * draws once and saves, that later runs only load, that each failure case leaves the stored item
 * as it was with a layered error, and that a run after a refused write draws a new key.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "auth/device_key.h"

namespace nimbrolan::auth {
namespace {

// What a credential store holds, shared between the test and the store objects it hands out, so that a
// second load-or-create sees what the first one left.
struct FakeCredentials {
    // nullopt means nothing is stored. An engaged empty vector is a stored item of length zero,
    // which decodes as a wrong-length key.
    std::optional<std::vector<std::uint8_t>> item;
    std::optional<Error> read_error;
    std::optional<Error> write_error;
    // Counts attempts, refused ones included, because save increments it before checking
    // write_error.
    int saves = 0;
};

class FakeStore final : public DeviceKeyStore {
  public:
    explicit FakeStore(std::shared_ptr<FakeCredentials> credentials) : credentials_(std::move(credentials)) {}

    // A read error wins over any stored item and gains a context layer. Otherwise the item, or its
    // absence, goes to device_key_from_item, which refuses the 31-, 33- and 0-byte items of the
    // Failures cases.
    Result<std::optional<DeviceKey>> load() override {
        if (credentials_->read_error)
            return credentials_->read_error->context("reading the device key from the OS credential store");
        if (!credentials_->item) return device_key_from_item(std::nullopt);
        return device_key_from_item(std::span<const std::uint8_t>(*credentials_->item));
    }

    Status save(const DeviceKey& key) override {
        ++credentials_->saves;
        if (credentials_->write_error)
            return credentials_->write_error->context("saving the device key to the OS credential store");
        // Reached only when no write_error is set, so a refused write leaves item as it was.
        credentials_->item.emplace(key.begin(), key.end());
        return {};
    }

  private:
    std::shared_ptr<FakeCredentials> credentials_;
};

// Counts draws; hands out a fixed pattern, or fails like the OS would.
struct Entropy {
    int draws = 0;
    // Carries over between draws: the first 32-byte draw writes 1 through 32, so a second draw
    // starts at 33.
    std::uint8_t next_byte = 1;
    std::optional<Error> failure;

    RandomFill fill() {
        // Captures this by pointer, so the Entropy must outlive the returned callback.
        return [this](std::span<std::uint8_t> out) -> Status {
            ++draws;
            if (failure) return *failure;
            for (auto& b : out) b = next_byte++;
            return {};
        };
    }
};

// Builds a fresh FakeStore on each call over the same credentials, so each call behaves like a
// separate program run.
Result<std::shared_ptr<const DeviceSigningKey>> run(const std::shared_ptr<FakeCredentials>& credentials,
                                                    Entropy& entropy) {
    return load_or_create_device_key(std::make_unique<FakeStore>(credentials), entropy.fill());
}

TEST(DeviceKeyTest, FirstRunStoresARandomKeyAndLaterRunsLoadIt) {
    auto credentials = std::make_shared<FakeCredentials>();
    Entropy entropy;
    auto first = run(credentials, entropy);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_EQ(entropy.draws, 1);
    ASSERT_TRUE(credentials->item.has_value());
    EXPECT_EQ(credentials->item->size(), 32u);
    EXPECT_EQ((*credentials->item)[0], 1);

    auto second = run(credentials, entropy);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(entropy.draws, 1) << "a stored key means no random bytes are drawn";
    EXPECT_EQ(credentials->saves, 1) << "and nothing is written";
    EXPECT_EQ((*second)->public_key(), (*first)->public_key());

    // Same bytes as the first draw, with next_byte starting at 1, but built directly instead of
    // through the store.
    const DeviceSigningKey direct(DeviceKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
    EXPECT_EQ(direct.public_key(), (*first)->public_key()) << "the drawn bytes are the seed";
}

// layers lists the messages outermost first: the store's context line, then the injected error.
// draws is 0 when loading fails, because no key is created, and 1 when creation reached the random
// source. saves is 1 only when the write was attempted and refused.
TEST(DeviceKeyTest, Failures) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> item;
        std::optional<Error> read_error, write_error, entropy_error;
        std::vector<std::string> layers;
        int draws, saves;
    };
    const Case cases[] = {
        {"31 bytes stored",
         std::vector<std::uint8_t>(31, 9),
         {},
         {},
         {},
         {"stored device key has the wrong length"},
         0,
         0},
        {"33 bytes stored",
         std::vector<std::uint8_t>(33, 9),
         {},
         {},
         {},
         {"stored device key has the wrong length"},
         0,
         0},
        {"empty item stored",
         std::vector<std::uint8_t>(),
         {},
         {},
         {},
         {"stored device key has the wrong length"},
         0,
         0},
        {"read refused",
         {},
         Error("the collection is locked"),
         {},
         {},
         {"reading the device key from the OS credential store", "the collection is locked"},
         0,
         0},
        {"OS random source fails",
         {},
         {},
         {},
         Error("Function not implemented"),
         {"the OS random number generator failed", "Function not implemented"},
         1,
         0},
        {"write refused",
         {},
         {},
         Error("permission denied"),
         {},
         {"saving the device key to the OS credential store", "permission denied"},
         1,
         1},
    };
    for (const Case& c : cases) {
        auto credentials = std::make_shared<FakeCredentials>();
        credentials->item = c.item;
        credentials->read_error = c.read_error;
        credentials->write_error = c.write_error;
        Entropy entropy;
        entropy.failure = c.entropy_error;
        auto result = run(credentials, entropy);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().layers(), c.layers) << c.name;
        EXPECT_EQ(entropy.draws, c.draws) << c.name;
        EXPECT_EQ(credentials->saves, c.saves) << c.name;
        EXPECT_EQ(credentials->item, c.item) << c.name << ": the stored item is left as it was";
    }
}

// The first run draws bytes 1 through 32 and loses them when the write fails. The second run draws
// again, so its stored key begins at 33, and the cleared write_error lets it save.
TEST(DeviceKeyTest, AfterAFailedWriteTheNextRunDrawsANewKeyAndSucceeds) {
    auto credentials = std::make_shared<FakeCredentials>();
    credentials->write_error = Error("permission denied");
    Entropy entropy;
    ASSERT_FALSE(run(credentials, entropy).ok());
    credentials->write_error.reset();
    auto second = run(credentials, entropy);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(entropy.draws, 2);
    EXPECT_EQ((*credentials->item)[0], 33) << "the second key is new, not the discarded first one";
}

// A missing item decodes to success with no key, not to an error. A 32-byte item decodes to a key
// holding the same bytes, checked at its last index 31.
TEST(DeviceKeyTest, ItemDecoding) {
    EXPECT_FALSE(device_key_from_item(std::nullopt)->has_value());
    const std::vector<std::uint8_t> good(32, 0xab);
    auto key = device_key_from_item(std::span<const std::uint8_t>(good));
    ASSERT_TRUE(key.ok() && key->has_value());
    EXPECT_EQ((**key)[31], 0xab);
}

}  // namespace
}  // namespace nimbrolan::auth
