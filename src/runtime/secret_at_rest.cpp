/*
 * Encrypts texts with AES-256-GCM under a key kept in a file in the configuration folder, and
 * writes them as a prefix followed by Base64. SealSecret and OpenSecret each fill a job and pass
 * it with a callback to WithKeyImpl, which loads the key when needed and runs the callback under
 * the key lock. The binary form is nonce, tag, then ciphertext, and both callbacks rely on that
 * order. The key is created on first need and stays in memory until ForgetSecretKey.
 */
#include "runtime/secret_at_rest.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/places.h"
#include "platform/win32/unique_fd.h"

namespace {

// Marks a text as sealed; texts already stored stop opening if this changes.
constexpr std::string_view kPrefix = "vds1:";
constexpr size_t kKeySize = 32;
// This is GCM's default nonce length, which the cipher calls below rely on: they never set
// another.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFileName = "secret.key";

using Key = std::array<unsigned char, kKeySize>;

// Guards gKey, and is held through each whole encryption or decryption.
std::mutex gKeyLock;
std::optional<Key> gKey;

// Frees the context on every return path. The allocation can fail, so users test ctx before the
// first cipher call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

using plat::UniqueFd;

[[nodiscard]] bool ReadAll(int fd, unsigned char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A read may deliver less than asked, hence the loop; the end of the file before size
        // bytes counts as failure.
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

[[nodiscard]] bool WriteAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        // A signal can interrupt the call before anything is written; that is retried, not
        // reported.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads the key file; it must be a regular file of this user, private, of the
// key's size.
[[nodiscard]] bool ReadKeyFile(int fd, Key& key)
{
    struct stat st{};
    // Checks the open descriptor, not the path, so the file examined is the one read. The mask 077
    // refuses any right for group or others: mode 0600 passes, 0640 does not.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != off_t(kKeySize))
        return false;
    return ReadAll(fd, key.data(), key.size());
}

// Makes a new key file next to where it belongs and links it into place, so
// that a reader never sees a half-written key and two makers agree on one key.
[[nodiscard]] bool MakeKeyFile(const std::string& folder, const std::string& path)
{
    Key fresh{};
    if (RAND_bytes(fresh.data(), int(fresh.size())) != 1) return false;
    // The temporary lies in the same folder because link() can't cross file systems. mkostemp
    // writes the chosen name over the X's, so temp then holds the real path.
    std::string temp = folder + "/.secret.key.XXXXXX";
    const int made = ::mkostemp(temp.data(), O_CLOEXEC);
    UniqueFd fd(plat::OrdinaryDescriptor(made));
    if (!fd.Ok()) {
        // Made, and its descriptor refused: the temporary goes again.
        if (made >= 0) ::unlink(temp.c_str());
        return false;
    }
    // The bytes are flushed before the file gets its final name, so that name does not appear
    // ahead of the key's contents.
    bool ok = ::fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), fresh.data(), fresh.size()) && ::fsync(fd.Get()) == 0;
    // Close stands first so that it runs even when an earlier step failed; its own failure counts
    // too.
    ok = fd.Close() == 0 && ok;
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // link() never replaces: if another process made the key first, theirs stays.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(temp.c_str());
    // Also true when another process's key was there first. LoadKey reads the key back from the
    // path, so both processes use the one that stayed.
    return ok;
}

std::optional<Key> LoadKey()
{
    const std::string folder = plat::EnsuredConfigDir();
    if (folder.empty()) return std::nullopt;
    const std::string path = folder + "/" + kKeyFileName;
    // The first pass may find no file and make one; the second opens it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(plat::sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.Ok()) {
            Key key{};
            if (ReadKeyFile(fd.Get(), key)) return key;
            // A file that exists but fails the checks is left alone and not replaced: a new key
            // could not open anything sealed with the old one.
            return std::nullopt;
        }
        if (errno != ENOENT || !MakeKeyFile(folder, path)) return std::nullopt;
    }
    return std::nullopt;
}


// The callback runs with gKeyLock held, so it must not call back into this function or
// ForgetSecretKey, which would lock the mutex again. A failed load leaves gKey empty, and the next
// call tries once more.
int WithKeyImpl(int (*use)(const Key&, void*), void* context)
{
    std::lock_guard<std::mutex> hold(gKeyLock);
    if (!gKey) gKey = LoadKey();
    if (!gKey) return kSecretKeyUnavailable;
    return use(*gKey, context);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::vector<unsigned char>& data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One or two bytes are left over. The single byte "M" (77) gives "TQ==", and two bytes end in
    // one '='.
    if (i < data.size()) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < data.size()) v |= uint32_t(data[i + 1]) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < data.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' ends up here too, so padding in the wrong place is refused.
    return -1;
}

// Strict: padded to a multiple of four, no other characters.
bool Base64Decode(std::string_view text, std::vector<unsigned char>& out)
{
    if (text.size() % 4 != 0) return false;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only at the end of the last group. "TQ==" has pad 2 and yields one
        // byte.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d = 0;
            if (k < 4 - size_t(pad)) {
                d = Base64Value(text[i + k]);
                if (d < 0) return false;
            }
            // Padded places add six zero bits, which keeps the real bytes at the same shifts in
            // every group.
            v = (v << 6) | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        if (pad < 2) out.push_back(uint8_t(v >> 8));
        if (pad < 1) out.push_back(uint8_t(v));
    }
    return true;
}

// clear is only a view, so the caller's text must outlive the job.
struct SealJob {
    std::string_view clear;
    std::vector<unsigned char> sealed;
};

int SealWith(const Key& key, void* context)
{
    auto& job = *static_cast<SealJob*>(context);
    job.sealed.assign(kNonceSize + kTagSize + job.clear.size(), 0);
    unsigned char* nonce = job.sealed.data();
    unsigned char* tag = nonce + kNonceSize;
    unsigned char* body = tag + kTagSize;
    // Each seal needs a fresh nonce, since GCM breaks down when one repeats under the same key. It
    // also makes two seals of the same text differ.
    if (RAND_bytes(nonce, int(kNonceSize)) != 1) return kSecretCryptoFailure;
    CipherCtx c;
    int len = 0;
    // The tag can be fetched only after the final step. GCM adds no padding, so the ciphertext is
    // exactly as long as the clear text.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(job.clear.data()),
                          int(job.clear.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) != 1)
        return kSecretCryptoFailure;
    return 0;
}

// The sealed bytes must hold at least a nonce and a tag; OpenSecret checks this before it makes
// the job, and the size subtraction in OpenWith depends on it.
struct OpenJob {
    const std::vector<unsigned char>* sealed;
    std::string clear;
};

int OpenWith(const Key& key, void* context)
{
    auto& job = *static_cast<OpenJob*>(context);
    const unsigned char* nonce = job.sealed->data();
    unsigned char tag[kTagSize];
    std::memcpy(tag, nonce + kNonceSize, kTagSize);
    const unsigned char* body = nonce + kNonceSize + kTagSize;
    const size_t bodySize = job.sealed->size() - kNonceSize - kTagSize;
    job.clear.assign(bodySize, '\0');
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(job.clear.data()), &len, body, int(bodySize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1)
        return kSecretCryptoFailure;
    // The update step has already written decrypted bytes, but only this call checks the tag. On a
    // mismatch, from altered data or a different key, they are wiped and not handed out.
    if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(job.clear.data()) + len, &len) != 1) {
        OPENSSL_cleanse(job.clear.data(), job.clear.size());
        job.clear.clear();
        return kSecretRejected;
    }
    return 0;
}

}  // namespace

int SealSecret(std::string_view clear, std::string& sealed)
{
    sealed.clear();
    // An empty secret stays empty, without prefix or key, and OpenSecret maps it back the same
    // way.
    if (clear.empty()) return 0;
    // The limit of 1048576 bytes also keeps the size within the int that the cipher calls take.
    if (clear.size() > (1u << 20)) return kSecretMalformed;
    SealJob job{clear, {}};
    int rc = WithKeyImpl(SealWith, &job);
    if (rc != 0) return rc;
    sealed.assign(kPrefix);
    sealed += Base64Encode(job.sealed);
    return 0;
}

int OpenSecret(std::string_view sealed, std::string& clear)
{
    // Overwrites the old contents first, as clear() need not erase them. The sealed view must
    // therefore not point into this string.
    OPENSSL_cleanse(clear.data(), clear.size());
    clear.clear();
    if (sealed.empty()) return 0;
    if (!IsSealedSecret(sealed)) return kSecretMalformed;
    std::vector<unsigned char> raw;
    // The smallest valid data is 28 bytes, nonce and tag. A one-character secret makes 29, which
    // is 40 Base64 characters and 45 with the prefix.
    if (!Base64Decode(sealed.substr(kPrefix.size()), raw) || raw.size() < kNonceSize + kTagSize)
        return kSecretMalformed;
    OpenJob job{&raw, {}};
    int rc = WithKeyImpl(OpenWith, &job);
    if (rc != 0) return rc;
    clear = std::move(job.clear);
    return 0;
}

bool IsSealedSecret(std::string_view text)
{
    // substr stops at the end of a shorter text, which then compares unequal. Only the prefix is
    // tested, so a true answer does not mean that the text will open.
    return text.substr(0, kPrefix.size()) == kPrefix;
}

void ForgetSecretKey()
{
    std::lock_guard<std::mutex> hold(gKeyLock);
    // Waits for a running operation through the lock, then wipes the bytes before the optional is
    // reset. The key file stays, and the next use loads it again.
    if (gKey) OPENSSL_cleanse(gKey->data(), gKey->size());
    gKey.reset();
}
