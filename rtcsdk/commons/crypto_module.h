#pragma once
// Run-time libraries and the media-encryption functions. The crypto module
// takes fifteen EVP functions through the process-wide symbol loader, which
// starts as resolve_builtin_symbol (the OpenSSL linked into the SDK), so by
// default no library file is opened. An application may install another
// loader or clear it; cleared, the module opens the crypto library itself.
// Loading happens on the thread that starts the engine's services; the
// ciphers run on the engine thread.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::commons {

// The system's crypto library, in place of the Windows module name.
constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

using symbol_loader = void* (*)(const char* name);

// Takes effect for crypto modules created afterwards; null clears it.
void set_external_symbol_loader(symbol_loader loader);
symbol_loader external_symbol_loader();
// The linked OpenSSL's function of each of the fifteen names (exact case),
// or a small stand-in for the four that OpenSSL 3 no longer exports; null for
// any other name.
void* resolve_builtin_symbol(const char* name);

// The folder of the file holding the SDK's code; "" when it cannot be read.
std::string get_default_plugin_directory();
// A bare name is tried in the SDK's own folder first, then by the system's
// search rules; a path is loaded as it is. Null when both fail.
void* load_library(const std::string& name);
void free_library(void* handle);
// The loader's answer when one is set (the handle is then ignored); else the
// handle's export of that name, else null.
void* get_symbol(void* handle, const char* name);

// What create_context returns; the caller owns it until free_context. One
// context serves one thread at a time. It remembers the key it was last set up
// with, so packet after packet under the same key skips the key schedule.
struct cipher_context {
    EVP_CIPHER_CTX* context = nullptr;
    const EVP_CIPHER* cipher = nullptr;
    // Set by encrypt and decrypt only.
    int keyed_direction = 0;  // 0 none, 1 encrypt, -1 decrypt
    const EVP_CIPHER* keyed_cipher = nullptr;
    int keyed_length = 0;
    uint8_t keyed[EVP_MAX_KEY_LENGTH] = {};
    // XTS only (its tweak is read, never advanced): the IV in place; 0 when
    // the IV must be set again for every packet.
    int keyed_iv_length = 0;
    uint8_t keyed_iv[EVP_MAX_IV_LENGTH] = {};
};

class crypto_module {
public:
    explicit crypto_module(const std::string& library);
    ~crypto_module();
    crypto_module(const crypto_module&) = delete;
    crypto_module& operator=(const crypto_module&) = delete;

    // True when the function table is complete.
    bool loaded() const { return loaded_; }
    // The library opened for the table; null when a loader gave it.
    void* module() const { return module_; }

    // Finds the cipher and derives key and IV from the password (SHA-1, no
    // salt, one round); `key` and `iv` grow to the cipher's lengths. Null when
    // the cipher or the digest is unknown.
    const EVP_CIPHER* derive_key(const std::string& cipher_name, const std::string& password,
                                 std::vector<uint8_t>& key, std::vector<uint8_t>& iv);
    cipher_context* create_context(const EVP_CIPHER* cipher);
    void free_context(cipher_context* context);
    // Bytes written to `out`, which holds `length` plus one cipher block; 0
    // as soon as a step fails.
    int encrypt(cipher_context* context, uint8_t* out, const uint8_t* in, int length, const uint8_t* key,
                const uint8_t* iv);
    int decrypt(cipher_context* context, uint8_t* out, const uint8_t* in, int length, const uint8_t* key,
                const uint8_t* iv);

private:
    struct functions {
        void (*add_all_algorithms_noconf)();
        void (*config)(const char*);
        void (*cleanup)();
        const EVP_CIPHER* (*get_cipherbyname)(const char*);
        const EVP_MD* (*get_digestbyname)(const char*);
        int (*bytes_to_key)(const EVP_CIPHER*, const EVP_MD*, const unsigned char*, const unsigned char*, int, int,
                            unsigned char*, unsigned char*);
        EVP_CIPHER_CTX* (*ctx_new)();
        void (*ctx_init)(EVP_CIPHER_CTX*);
        void (*ctx_free)(EVP_CIPHER_CTX*);
        int (*encrypt_init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
        int (*encrypt_update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
        int (*encrypt_final)(EVP_CIPHER_CTX*, unsigned char*, int*);
        int (*decrypt_init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
        int (*decrypt_update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
        int (*decrypt_final)(EVP_CIPHER_CTX*, unsigned char*, int*);
    };

    int load(const std::string& library);
    // Readies the context for one packet: key and IV on first use or when the
    // key or direction changed, else the IV alone. False when a step fails.
    bool begin(cipher_context* context, int direction, const uint8_t* key, const uint8_t* iv);

    bool loaded_ = false;
    void* module_ = nullptr;
    functions f_{};
};

}  // namespace orvex::commons
