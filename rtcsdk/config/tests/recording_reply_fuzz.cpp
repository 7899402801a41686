// Outside bytes as the recording service's init reply: the server address
// and the public key it names either are refused or come out usable, and a
// loaded key seals a field.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "recording_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using orvex::rtc::RecordingService;
    const std::string body(reinterpret_cast<const char*>(data), size);
    RecordingService::InitReply reply;
    if (!RecordingService::parseInitReply(body, reply)) return 0;
    if (!reply.address.empty()) {
        if (reply.addressParts.empty() || reply.addressParts.size() > 2) std::abort();
        if (reply.address.find_first_of("/?#% ") != std::string::npos) std::abort();
    }
    if (reply.publicKeyPem.size() > RecordingService::kMaxPublicKeyPemBytes) std::abort();
    EVP_PKEY* key = RecordingService::loadPublicKey(reply.publicKeyPem);
    if (key == nullptr) return 0;
    if (EVP_PKEY_get_bits(key) > RecordingService::kMaxPublicKeyBits) std::abort();
    RecordingService::sealField("aes-128-xts", key);
    EVP_PKEY_free(key);
    return 0;
}
