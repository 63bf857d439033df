#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/stored_file.hpp"
#include "platform/unique_fd.hpp"

namespace platform {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
using Key = std::array<unsigned char, kKeyBytes>;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Error key_error(const std::filesystem::path& key_file, const char* what, int err) {
    return fail(std::string(what) + " " + key_file.string() + ": " + std::strerror(err));
}

// The key as it stands; `damaged` tells a file that cannot be a key (of the
// wrong size or kind) from one that could not be read.
Result<Key> read_key(const std::filesystem::path& key_file, bool* damaged = nullptr) {
    auto file = read_stored_file(key_file, kKeyBytes, StoredLinks::refuse);
    if (!file) return fail("cannot read the protection key " + key_file.string() + ": " + file.error());
    if (file->state == StoredFile::State::absent) return key_error(key_file, "cannot read the protection key", ENOENT);
    if (file->state == StoredFile::State::refused || file->bytes.size() != kKeyBytes) {
        if (damaged) *damaged = true;
        return fail("the protection key " + key_file.string() + " is damaged");
    }
    Key key{};
    std::memcpy(key.data(), file->bytes.data(), key.size());
    return key;
}

// The key is written whole to a private temporary file and linked into place,
// so a second writer (or a reader) never sees half a key; the first link wins.
Result<Key> create_key(const std::filesystem::path& key_file) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return fail("the system random source did not answer");
    std::string temp = key_file.string() + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC)); // created with mode 0600
    if (!fd.valid()) return key_error(key_file, "cannot create the protection key", errno);
    bool written = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 &&
                   ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                   ::fsync(fd.get()) == 0;
    int err = errno;
    fd.reset();
    if (!written) {
        ::unlink(temp.c_str());
        return key_error(key_file, "cannot create the protection key", err);
    }
    int linked = ::link(temp.c_str(), key_file.c_str());
    err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST) return key_error(key_file, "cannot create the protection key", err);
    return read_key(key_file);
}

// A damaged key can turn nothing back any more: it goes aside, and a new
// one protects what is saved from now on. One that could not be read (a
// passing error, a permission) stays and fails the protection.
Result<Key> load_or_create_key(const std::filesystem::path& key_file) {
    struct stat st {};
    if (::lstat(key_file.c_str(), &st) != 0) {
        if (errno == ENOENT) return create_key(key_file);
        return key_error(key_file, "cannot read the protection key", errno);
    }
    bool damaged = false;
    auto key = read_key(key_file, &damaged);
    if (key || !damaged) return key;
    auto aside = set_aside_damaged(key_file);
    if (!aside) return fail(key.error() + " and cannot be set aside: " + aside.error());
    return create_key(key_file);
}

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool unbase64(std::string_view text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    out.assign(3 * text.size() / 4, 0);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as data bytes.
    if (text.back() == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return true;
}

} // namespace

namespace {
// The sealed bytes of a text in the protected form: the tag, then base64 of
// at least a nonce and a tag.
bool sealed_of(std::string_view stored, std::vector<unsigned char>& sealed) {
    if (stored.substr(0, kProtectedTag.size()) != kProtectedTag) return false;
    return unbase64(stored.substr(kProtectedTag.size()), sealed) && sealed.size() >= kNonceBytes + kTagBytes;
}
} // namespace

bool is_protected(std::string_view stored) {
    std::vector<unsigned char> sealed;
    return sealed_of(stored, sealed);
}

Result<std::string> protect_secret(const std::filesystem::path& key_file, std::string_view plain) {
    auto key = load_or_create_key(key_file);
    if (!key) return std::move(key).take_error();

    std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kNonceBytes;
    unsigned char* tag = body + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return fail("the system random source did not answer");

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    if (!ok) return fail("the secret could not be encrypted");
    return std::string(kProtectedTag) + base64(sealed);
}

Result<std::string> unprotect_secret(const std::filesystem::path& key_file, std::string_view stored) {
    std::vector<unsigned char> sealed;
    if (!sealed_of(stored, sealed)) return std::string(stored);
    auto key = read_key(key_file);
    if (!key) return std::move(key).take_error();

    const std::size_t body_size = sealed.size() - kNonceBytes - kTagBytes;
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kNonceBytes;
    unsigned char* tag = body + body_size;
    std::string plain(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) return fail("the protected password was made by another user or machine, or is damaged");
    return plain;
}

} // namespace platform
