// Feeds arbitrary bytes to the SDP fingerprint reader and, as a tag, to the strict base64 reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "auth/sdp.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbrolan::auth;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto fingerprint = sdp_fingerprint(input);
    PurposeKeys keys;
    keys.offer.fill(3);
    keys.answer.fill(4);
    auto tag = sign_offer(keys, input);
    check(tag.ok() == fingerprint.has_value());
    if (fingerprint) {
        const std::size_t space = fingerprint->find(' ');
        check(space != std::string::npos && space > 0 && space + 1 < fingerprint->size());
        for (std::size_t i = 0; i < fingerprint->size(); ++i) {
            const char c = (*fingerprint)[i];
            check(i < space ? !(c >= 'A' && c <= 'Z') : !(c >= 'a' && c <= 'z'));
        }
        check(verify_offer(keys, input, *tag).ok());
        check(!verify_answer(keys, input, *tag).ok());
    }
    // Whatever the reader sees as a tag is either refused or canonical: encoding it again gives the text.
    auto decoded = base64_decode(input);
    if (decoded.ok()) check(base64_encode(*decoded) == input);
    check(!verify_offer(keys, "a=fingerprint:sha-256 AB", input).ok() ||
          (decoded.ok() && decoded->size() == 32));
    return 0;
}
