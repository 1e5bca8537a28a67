#include "agent/rtc/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace nimbrolan::rtc {

Result<std::string> certificate_fingerprint(std::string_view pem, std::string_view algorithm) {
    const EVP_MD* md = nullptr;
    if (algorithm == "sha-1")
        md = EVP_sha1();
    else if (algorithm == "sha-224")
        md = EVP_sha224();
    else if (algorithm == "sha-256")
        md = EVP_sha256();
    else if (algorithm == "sha-384")
        md = EVP_sha384();
    else if (algorithm == "sha-512")
        md = EVP_sha512();
    else
        return Error("unsupported fingerprint algorithm " + std::string(algorithm));

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return Error("cannot read the peer certificate");
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return Error("cannot parse the peer certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // X509_digest hashes the DER encoding of the whole certificate.
    if (X509_digest(cert.get(), md, digest, &length) != 1) return Error("cannot hash the peer certificate");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) out += ':';
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

Status verify_certificate(std::string_view pem, const sdp::Fingerprint& expected) {
    auto actual = certificate_fingerprint(pem, expected.algorithm);
    if (!actual) return std::move(actual).error();
    if (*actual != expected.value)
        return Error("peer DTLS certificate does not match the offer's fingerprint");
    return {};
}

}  // namespace nimbrolan::rtc
