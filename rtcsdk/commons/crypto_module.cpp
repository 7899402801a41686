/*
 * Gathers fifteen OpenSSL functions at run time and uses them to derive keys from a password and
 * to encrypt or decrypt packets. The constructor fills a function table through get_symbol, and
 * the module counts as loaded once the thirteen required entries are found. A caller then derives
 * key and IV, creates a context for the cipher and passes that context with each packet. Before a
 * packet is processed, begin compares its key with the one the context remembers and repeats as
 * little set-up as it can. Contexts must be freed before their module is destroyed.
 */
#include "crypto_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "log.h"

namespace orvex::commons {
namespace {

constexpr int kLoadFailed = -4;

// Installed before any engine exists: constant initialisation, no order issue.
std::atomic<symbol_loader> g_loader{&resolve_builtin_symbol};

// Stand-ins for the entry points OpenSSL 3 no longer exports.
void shim_add_all_algorithms_noconf() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}
void shim_config(const char*) { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }
// OpenSSL 3 frees its tables at exit by itself.
void shim_cleanup() {}
// A reset also releases what a used context holds, so begin can call this repeatedly on the same
// context.
void shim_ctx_init(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_reset(ctx); }

// The provider's cipher, fetched once per name: a cipher found by name alone
// is fetched again by every EncryptInit, which doubles the cost of a packet.
// Kept for the life of the process (a handful of names at most).
const EVP_CIPHER* builtin_get_cipherbyname(const char* name) {
    if (name == nullptr) return nullptr;
    static std::mutex mutex;
    // Allocated and not deleted, so no destructor takes the map away at exit while another thread
    // may still look up a cipher.
    static auto* fetched = new std::map<std::string, EVP_CIPHER*>();
    // Held across the fetch as well, so two threads asking for a new name do not both fetch it.
    // One name thus keeps one pointer, which matters because begin compares ciphers by pointer.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = fetched->find(name);
    if (it != fetched->end()) return it->second;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    // A name that cannot be fetched falls back to OpenSSL's own name table. That result is not
    // stored, so the next call tries the fetch again.
    if (cipher == nullptr) return EVP_get_cipherbyname(name);
    fetched->emplace(name, cipher);
    return cipher;
}

struct builtin_symbol {
    const char* name;
    void* address;
    // The stand-in also serves a library that lacks the name.
    bool shim;
};

template <typename F>
void* address_of(F* f) {
    return reinterpret_cast<void*>(f);
}

// The shim flag matters only to get_symbol; resolve_builtin_symbol hands out an entry whatever its
// flag says.
const builtin_symbol kBuiltins[] = {
    {"OPENSSL_add_all_algorithms_noconf", address_of(&shim_add_all_algorithms_noconf), true},
    {"OPENSSL_config", address_of(&shim_config), true},
    {"EVP_cleanup", address_of(&shim_cleanup), true},
    {"EVP_get_cipherbyname", address_of(&builtin_get_cipherbyname), false},
    {"EVP_get_digestbyname", address_of(&EVP_get_digestbyname), false},
    {"EVP_BytesToKey", address_of(&EVP_BytesToKey), false},
    {"EVP_CIPHER_CTX_new", address_of(&EVP_CIPHER_CTX_new), false},
    {"EVP_CIPHER_CTX_init", address_of(&shim_ctx_init), true},
    {"EVP_CIPHER_CTX_free", address_of(&EVP_CIPHER_CTX_free), false},
    {"EVP_EncryptInit_ex", address_of(&EVP_EncryptInit_ex), false},
    {"EVP_EncryptUpdate", address_of(&EVP_EncryptUpdate), false},
    {"EVP_EncryptFinal_ex", address_of(&EVP_EncryptFinal_ex), false},
    {"EVP_DecryptInit_ex", address_of(&EVP_DecryptInit_ex), false},
    {"EVP_DecryptUpdate", address_of(&EVP_DecryptUpdate), false},
    {"EVP_DecryptFinal_ex", address_of(&EVP_DecryptFinal_ex), false},
};

const builtin_symbol* find_builtin(const char* name) {
    if (name == nullptr) return nullptr;
    for (const auto& b : kBuiltins) {
        if (std::strcmp(b.name, name) == 0) return &b;
    }
    return nullptr;
}

// The file that holds this code (the SDK library, or the program it is
// linked into), as an absolute path; "" when unknown.
std::string own_file() {
    // dladdr names the loaded object that contains the given address, so this function has to be
    // compiled into the SDK's own binary for the answer to be right.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_file), &info) == 0 || info.dli_fname == nullptr) return "";
    char resolved[PATH_MAX];
    // The main program is named as it was started; a bare name says nothing.
    if (std::strchr(info.dli_fname, '/') != nullptr && ::realpath(info.dli_fname, resolved) != nullptr) {
        return resolved;
    }
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (n <= 0) return "";
    return std::string(resolved, size_t(n));
}

}  // namespace

void set_external_symbol_loader(symbol_loader loader) { g_loader.store(loader); }

symbol_loader external_symbol_loader() { return g_loader.load(); }

void* resolve_builtin_symbol(const char* name) {
    const builtin_symbol* b = find_builtin(name);
    return b != nullptr ? b->address : nullptr;
}

std::string get_default_plugin_directory() {
    const std::string file = own_file();
    const size_t slash = file.find_last_of('/');
    // "/opt/app/libsdk.so" gives "/opt/app"; an unknown file has no slash and gives "".
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
    log(1, "use default plugin directory: '%s'", folder.c_str());
    return folder;
}

void* load_library(const std::string& name) {
    if (name.empty()) return nullptr;
    // Either kind of slash marks the name as a path, which skips the SDK's folder and gets one
    // attempt below.
    if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) {
        const std::string file = own_file();
        const size_t slash = file.find_last_of('/');
        if (slash != std::string::npos) {
            // slash + 1 keeps the separator: "/opt/app/libsdk.so" and "libx.so" make
            // "/opt/app/libx.so".
            const std::string beside = file.substr(0, slash + 1) + name;
            log(0x800, "load lib '%s'", beside.c_str());
            // RTLD_NOW resolves the functions at once, so a library with an unresolved one fails
            // here and not in the middle of a later call. RTLD_LOCAL keeps its symbols from
            // serving libraries loaded afterwards.
            if (void* handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        }
    }
    log(0x800, "load lib '%s'", name.c_str());
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void free_library(void* handle) {
    if (handle != nullptr) ::dlclose(handle);
}

void* get_symbol(void* handle, const char* name) {
    if (name == nullptr) return nullptr;
    if (symbol_loader loader = g_loader.load()) return loader(name);
    if (handle == nullptr) return nullptr;
    if (void* address = ::dlsym(handle, name)) return address;
    // A current libcrypto lacks the old set-up entry points: their stand-ins.
    const builtin_symbol* b = find_builtin(name);
    return b != nullptr && b->shim ? b->address : nullptr;
}

// A failed load does not throw. The object then exists with loaded_ false, and derive_key, encrypt
// and decrypt refuse to work.
crypto_module::crypto_module(const std::string& library) { loaded_ = load(library) == 0; }

crypto_module::~crypto_module() {
    // The function may lie in the opened library, so it must run before that library is closed. It
    // can be set even after a failed load, when some other symbol was the missing one.
    if (f_.cleanup != nullptr) f_.cleanup();
    free_library(module_);
}

int crypto_module::load(const std::string& library) {
    // With a loader installed no library is opened and module_ stays null.
    if (g_loader.load() == nullptr) {
        log(1, "loading encryption module: '%s'", library.c_str());
        module_ = load_library(library);
        if (module_ == nullptr) return kLoadFailed;
    }
    // Pairs each exported name with its place in the table. The casts hide the function types from
    // the compiler, so a name paired with the wrong slot would still build; check each pair
    // against the signatures in functions.
    const struct {
        const char* name;
        void** slot;
    } wanted[] = {
        {"OPENSSL_config", reinterpret_cast<void**>(&f_.config)},
        {"OPENSSL_add_all_algorithms_noconf", reinterpret_cast<void**>(&f_.add_all_algorithms_noconf)},
        {"EVP_get_cipherbyname", reinterpret_cast<void**>(&f_.get_cipherbyname)},
        {"EVP_get_digestbyname", reinterpret_cast<void**>(&f_.get_digestbyname)},
        {"EVP_CIPHER_CTX_new", reinterpret_cast<void**>(&f_.ctx_new)},
        {"EVP_CIPHER_CTX_init", reinterpret_cast<void**>(&f_.ctx_init)},
        {"EVP_CIPHER_CTX_free", reinterpret_cast<void**>(&f_.ctx_free)},
        {"EVP_cleanup", reinterpret_cast<void**>(&f_.cleanup)},
        {"EVP_BytesToKey", reinterpret_cast<void**>(&f_.bytes_to_key)},
        {"EVP_EncryptInit_ex", reinterpret_cast<void**>(&f_.encrypt_init)},
        {"EVP_EncryptUpdate", reinterpret_cast<void**>(&f_.encrypt_update)},
        {"EVP_EncryptFinal_ex", reinterpret_cast<void**>(&f_.encrypt_final)},
        {"EVP_DecryptInit_ex", reinterpret_cast<void**>(&f_.decrypt_init)},
        {"EVP_DecryptUpdate", reinterpret_cast<void**>(&f_.decrypt_update)},
        {"EVP_DecryptFinal_ex", reinterpret_cast<void**>(&f_.decrypt_final)},
    };
    // The loop goes on after a miss, so the log names each symbol that is absent and not just the
    // first.
    for (const auto& w : wanted) {
        void* address = get_symbol(module_, w.name);
        // Function pointers share the object-pointer representation here (POSIX dlsym).
        std::memcpy(w.slot, &address, sizeof(address));
        if (address == nullptr) log(4, "failed to find symbol '%s'", w.name);
    }
    // The two configuration functions are optional.
    const bool complete = f_.cleanup && f_.get_cipherbyname && f_.get_digestbyname && f_.bytes_to_key &&
                          f_.ctx_new && f_.ctx_init && f_.ctx_free && f_.encrypt_init && f_.encrypt_update &&
                          f_.encrypt_final && f_.decrypt_init && f_.decrypt_update && f_.decrypt_final;
    if (!complete) {
        log(4, "built-in encryption is not enabled due to failing to find symbols from openssl");
        // The opened library stays in module_, and the destructor closes it.
        return kLoadFailed;
    }
    log(4, "built-in encryption is enabled");
    if (f_.add_all_algorithms_noconf != nullptr) f_.add_all_algorithms_noconf();
    if (f_.config != nullptr) f_.config(nullptr);
    return 0;
}

const EVP_CIPHER* crypto_module::derive_key(const std::string& cipher_name, const std::string& password,
                                            std::vector<uint8_t>& key, std::vector<uint8_t>& iv) {
    // A loaded module has its required entries set, so the calls below need no null checks of
    // their own.
    if (!loaded_) return nullptr;
    const EVP_CIPHER* cipher = f_.get_cipherbyname(cipher_name.c_str());
    if (cipher == nullptr) {
        log(4, "cannot find cipher '%s'", cipher_name.c_str());
        return nullptr;
    }
    const EVP_MD* digest = f_.get_digestbyname("sha1");
    if (digest == nullptr) {
        log(4, "cannot find digest 'sha1'");
        return nullptr;
    }
    const size_t key_length = size_t(EVP_CIPHER_get_key_length(cipher));
    const size_t iv_length = size_t(EVP_CIPHER_get_iv_length(cipher));
    // Larger buffers keep their size, so a caller must take the lengths from the cipher and not
    // from the vectors.
    if (key.size() < key_length) key.resize(key_length);
    if (iv.size() < iv_length) iv.resize(iv_length);
    // The function below takes the length as an int. Both buffers may already have grown when a
    // password is refused here.
    if (password.size() > size_t(INT_MAX)) return nullptr;
    // SHA-1 yields 20 bytes, and longer needs are met by hashing the previous digest together with
    // the password again. AES-256-CBC needs 32 + 16 = 48 bytes, so three digests are made: the key
    // takes the first 32 bytes and the IV the next 16.
    f_.bytes_to_key(cipher, digest, nullptr, reinterpret_cast<const unsigned char*>(password.data()),
                    int(password.size()), 1, key.data(), iv.data());
    return cipher;
}

namespace {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. Direction 0 equals neither 1 nor -1, so the next begin sets the context up in full.
void forget_key(cipher_context* context) {
    OPENSSL_cleanse(context->keyed, sizeof(context->keyed));
    OPENSSL_cleanse(context->keyed_iv, sizeof(context->keyed_iv));
    context->keyed_direction = 0;
    context->keyed_cipher = nullptr;
    context->keyed_length = 0;
    context->keyed_iv_length = 0;
}

}  // namespace

cipher_context* crypto_module::create_context(const EVP_CIPHER* cipher) {
    if (cipher == nullptr || f_.ctx_new == nullptr) return nullptr;
    EVP_CIPHER_CTX* ctx = f_.ctx_new();
    if (ctx == nullptr) return nullptr;
    // The remembered key starts out empty, so the first packet takes the full set-up in begin.
    return new cipher_context{ctx, cipher};
}

void crypto_module::free_context(cipher_context* context) {
    if (context == nullptr) return;
    if (context->context != nullptr && f_.ctx_free != nullptr) f_.ctx_free(context->context);
    // Wipes the copied key before the memory goes back to the heap.
    forget_key(context);
    delete context;
}

// Picks one of three paths. Take an XTS cipher and one key: the first packet with IV A gets the
// full set-up, a second with A needs no call at all, and a third with B sets the IV alone. With a
// CBC cipher the second packet sets its IV again, because the chaining state has moved on. A
// change of direction or cipher leads back to the full set-up.
bool crypto_module::begin(cipher_context* context, int direction, const uint8_t* key, const uint8_t* iv) {
    auto init = direction > 0 ? f_.encrypt_init : f_.decrypt_init;
    const int key_length = context->cipher != nullptr ? EVP_CIPHER_get_key_length(context->cipher) : 0;
    // Without an IV the init would keep the previous packet's: set up afresh.
    const bool same_key = key != nullptr && iv != nullptr && context->keyed_direction == direction &&
                          context->keyed_cipher == context->cipher && context->keyed_length == key_length &&
                          std::memcmp(context->keyed, key, size_t(key_length)) == 0;
    if (same_key) {
        // XTS takes the IV as each packet's tweak and keeps no other state
        // between packets: the same IV needs no new set-up at all.
        if (context->keyed_iv_length > 0 &&
            std::memcmp(context->keyed_iv, iv, size_t(context->keyed_iv_length)) == 0) {
            return true;
        }
        // The key schedule stays; only the IV and the stream state restart.
        if (init(context->context, nullptr, nullptr, nullptr, iv) == 1) {
            // Keeps the remembered IV equal to the one in the context; otherwise a later packet
            // could wrongly skip its set-up.
            if (context->keyed_iv_length > 0) std::memcpy(context->keyed_iv, iv, size_t(context->keyed_iv_length));
            return true;
        }
        // The context's state is unknown after a failed step, so the next packet must not take the
        // short path.
        forget_key(context);
        return false;
    }
    // Forgetting comes first, so if the init below fails, no old key is remembered for a context
    // that has already been reset.
    forget_key(context);
    f_.ctx_init(context->context);
    if (init(context->context, context->cipher, nullptr, key, iv) != 1) return false;
    // Without both key and IV, or with a key too long for the buffer, nothing is remembered and
    // the next packet is set up in full again.
    if (key != nullptr && iv != nullptr && key_length > 0 && key_length <= int(sizeof(context->keyed))) {
        std::memcpy(context->keyed, key, size_t(key_length));
        context->keyed_length = key_length;
        context->keyed_cipher = context->cipher;
        context->keyed_direction = direction;
        const int iv_length = EVP_CIPHER_get_iv_length(context->cipher);
        // For other modes keyed_iv_length stays 0, which turns off the shortcut for a repeated IV.
        if (EVP_CIPHER_get_mode(context->cipher) == EVP_CIPH_XTS_MODE && iv_length > 0 &&
            iv_length <= int(sizeof(context->keyed_iv))) {
            std::memcpy(context->keyed_iv, iv, size_t(iv_length));
            context->keyed_iv_length = iv_length;
        }
    }
    return true;
}

int crypto_module::encrypt(cipher_context* context, uint8_t* out, const uint8_t* in, int length, const uint8_t* key,
                           const uint8_t* iv) {
    if (!loaded_ || context == nullptr || context->context == nullptr || out == nullptr || length < 0) return 0;
    int written = 0;
    int tail = 0;
    if (!begin(context, 1, key, iv)) return 0;
    // A failed step may leave the context half way: the next packet keys it afresh.
    if (f_.encrypt_update(context->context, out, &written, in, length) != 1 ||
        f_.encrypt_final(context->context, out + written, &tail) != 1) {
        forget_key(context);
        return 0;
    }
    // Padding shows up in the tail: 20 bytes under AES-CBC give 16 from the update and 16 from the
    // final step, 32 together.
    return written + tail;
}

int crypto_module::decrypt(cipher_context* context, uint8_t* out, const uint8_t* in, int length, const uint8_t* key,
                           const uint8_t* iv) {
    if (!loaded_ || context == nullptr || context->context == nullptr || out == nullptr || length < 0) return 0;
    int written = 0;
    int tail = 0;
    if (!begin(context, -1, key, iv)) return 0;
    // With padding the update holds back the last block until the final step has checked it. A
    // failure there returns 0 although out may already hold earlier blocks, so callers must go by
    // the return value.
    if (f_.decrypt_update(context->context, out, &written, in, length) != 1 ||
        f_.decrypt_final(context->context, out + written, &tail) != 1) {
        forget_key(context);
        return 0;
    }
    return written + tail;
}

}  // namespace orvex::commons
