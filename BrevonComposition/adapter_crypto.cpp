/*
 * Finds the encrypted assets of a bundle, decrypts them and, for the adapter, writes the plaintext
 * into a private temporary directory. Lookups go through firstExisting, which takes candidate
 * paths in order of preference. decrypt then splits the sealed bytes, has readTable fill the two
 * key tables and passes the combined key to the AES-256-GCM call. Prompts come back in memory,
 * while the adapter becomes a directory that the caller must remove with cleanup. Nothing is kept
 * between calls, so the environment is consulted again for each decryption.
 */
#include "BrevonComposition/adapter_crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "support/crypto/crypto.h"
#include "support/files/files.h"

// The two key tables, 64 hex digits each, set by the build (see BrevonComposition/CMakeLists.txt).
#ifndef BREVON_ASSET_KEY_A_HEX
#define BREVON_ASSET_KEY_A_HEX "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef BREVON_ASSET_KEY_B_HEX
#define BREVON_ASSET_KEY_B_HEX "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace brevon::composition::AdapterCrypto {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Nonce, tag and at least one byte of ciphertext.
constexpr std::size_t kMinimumSealedSize = kNonceSize + kTagSize + 1;

using KeyBytes = std::array<std::uint8_t, kKeySize>;

// Gives 0 to 15 for a digit in either case, so 'b' gives 11, and -1 for other characters. Callers
// must rule out -1 before they shift or combine the result.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// constexpr so that the same rule checks the built-in tables at compile time and the environment's
// values at run time.
constexpr bool isKeyTable(std::string_view text) {
    if (text.size() != 2 * kKeySize) return false;
    for (const char c : text) {
        if (hexValue(c) < 0) return false;
    }
    return true;
}

// A malformed build setting stops the build here, so at run time readTable can only refuse a value
// that came from the environment.
static_assert(isKeyTable(BREVON_ASSET_KEY_A_HEX), "BREVON_ASSET_KEY_A must be 64 hexadecimal digits");
static_assert(isKeyTable(BREVON_ASSET_KEY_B_HEX), "BREVON_ASSET_KEY_B must be 64 hexadecimal digits");

// Wipes the bytes it guards when it goes out of scope, however the scope is left.
class Wipe {
public:
    // Keeps only the pointer and size, so the buffer must outlive the guard and must not be
    // resized or reallocated while guarded.
    Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
    // A plain memset just before the buffer dies could be removed by the optimizer;
    // OPENSSL_cleanse is made to survive that.
    ~Wipe() { OPENSSL_cleanse(data_, size_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* data_;
    std::size_t size_;
};

// The table named `name`: its environment variable when set, else the built-in one. The message of a
// malformed value names the variable, never the value.
void readTable(const char* name, std::string_view builtIn, KeyBytes& table) {
    const char* fromEnvironment = std::getenv(name);
    const std::string_view text = fromEnvironment != nullptr ? std::string_view(fromEnvironment) : builtIn;
    // Checked before the first write, so a refused value leaves the table untouched. A variable
    // that is set but malformed is an error; it does not fall back to the built-in table.
    if (!isKeyTable(text)) {
        throw Error(ErrorKind::invalidInput,
                    std::string("the asset key table ") + name + " must be 64 hexadecimal digits (32 bytes)");
    }
    for (std::size_t i = 0; i < kKeySize; ++i) {
        // Two digits make one byte, high half first: "3f" gives (3 << 4) | 15 = 63. isKeyTable has
        // already excluded the -1 that would spoil the shift.
        table[i] = static_cast<std::uint8_t>((hexValue(text[2 * i]) << 4) | hexValue(text[2 * i + 1]));
    }
}

// List order is precedence: when copies exist in several places, the earliest candidate wins and
// the later ones are not examined.
std::optional<fs::path> firstExisting(std::initializer_list<fs::path> candidates) {
    for (const auto& candidate : candidates) {
        if (files::entryExists(candidate)) return candidate;
    }
    return std::nullopt;
}

// A view over the caller's characters, not a copy, so it is valid only as long as they are.
std::span<const std::uint8_t> asBytes(std::string_view data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::optional<std::string> decryptFirstExisting(std::initializer_list<fs::path> candidates) {
    const auto location = firstExisting(candidates);
    // Only absence gives nullopt. Once a file is found, a failure to read or decrypt it is thrown,
    // and the next candidate is not tried in its place.
    if (!location) return std::nullopt;
    return decrypt(files::readFile(*location));
}

}  // namespace

CryptoError CryptoError::adapterNotFound(std::string message) { return {Kind::adapterNotFound, message}; }

CryptoError CryptoError::invalidEncryptedData() {
    return {Kind::invalidEncryptedData, "Encrypted data is corrupted (too small or wrong format)"};
}

std::string decrypt(std::string_view data) {
    // Must come before the slicing: the sizes are unsigned, so a shorter input would make the
    // ciphertext length below wrap around to a huge number.
    if (data.size() < kMinimumSealedSize) throw CryptoError::invalidEncryptedData();
    const auto bytes = asBytes(data);
    const auto nonce = bytes.first(kNonceSize);
    // The middle part, without the 12 leading and 16 trailing bytes: an input of 100 bytes leaves
    // 72 bytes of ciphertext, and the minimum of 29 leaves one.
    const auto ciphertext = bytes.subspan(kNonceSize, bytes.size() - kNonceSize - kTagSize);
    const auto tag = bytes.last(kTagSize);

    // The key exists only for this call: assembled from the tables here, wiped on every way out.
    KeyBytes tableA{};
    KeyBytes tableB{};
    KeyBytes key{};
    // The guards are declared after the arrays, so they are destroyed first and wipe memory that
    // is still alive. They also stand before readTable, which may throw with one table already
    // filled.
    const Wipe wipeA(tableA.data(), tableA.size());
    const Wipe wipeB(tableB.data(), tableB.size());
    const Wipe wipeKey(key.data(), key.size());
    readTable("BREVON_ASSET_KEY_A", BREVON_ASSET_KEY_A_HEX, tableA);
    readTable("BREVON_ASSET_KEY_B", BREVON_ASSET_KEY_B_HEX, tableB);
    for (std::size_t i = 0; i < kKeySize; ++i) key[i] = tableA[i] ^ tableB[i];

    crypto::Bytes plaintext = crypto::aes256GcmOpen(key, nonce, ciphertext, tag);
    const Wipe wipePlaintext(plaintext.data(), plaintext.size());
    // The returned string is built before the guards run, so the wipe clears the working buffer
    // and not the result. Wiping the returned copy is up to the caller, as decryptAdapterToTemp
    // does.
    return {plaintext.begin(), plaintext.end()};
}

std::optional<fs::path> findAdapterResource(const fs::path& bundlePath, std::string_view filename) {
    return firstExisting({bundlePath / filename, bundlePath / "Adapters" / filename,
                          bundlePath / "ModelResources" / "Adapters" / filename});
}

bool hasEncryptedAdapter(const fs::path& bundlePath) {
    return findAdapterResource(bundlePath, "adapters.safetensors.enc").has_value();
}

std::optional<fs::path> plaintextAdapterDir(const fs::path& bundlePath) {
    const auto config = findAdapterResource(bundlePath, "adapter_config.json");
    if (!config) return std::nullopt;
    return config->parent_path();
}

// Both files are located and the weights decrypted before the directory is made, so a missing file
// or a failed authentication leaves nothing on disk to remove.
fs::path decryptAdapterToTemp(const fs::path& bundlePath) {
    const auto encrypted = findAdapterResource(bundlePath, "adapters.safetensors.enc");
    if (!encrypted) throw CryptoError::adapterNotFound("Encrypted adapter not found under " + bundlePath.string());
    const auto config = findAdapterResource(bundlePath, "adapter_config.json");
    if (!config) throw CryptoError::adapterNotFound("adapter_config.json not found under " + bundlePath.string());

    std::string weights = decrypt(files::readFile(*encrypted));
    const Wipe wipeWeights(weights.data(), weights.size());

    // Private from the start: made 0700 by mkdir itself, and a name that exists already is refused.
    const fs::path directory = fs::temp_directory_path() / ("brevon-adapter-" + crypto::uuidV4());
    // Stays outside the try block: if the name is already taken, the directory belongs to someone
    // else and must not reach cleanup.
    if (::mkdir(directory.c_str(), 0700) != 0) throw files::FileError("create the directory", directory, errno);
    try {
        files::writeNewFile(directory / "adapters.safetensors", weights);
        files::writeNewFile(directory / "adapter_config.json", files::readFile(*config));
    } catch (...) {
        // Removes whatever was written, possibly a complete plaintext weights file, and then
        // passes the original error on. cleanup is noexcept, so it cannot replace that error.
        cleanup(directory);
        throw;
    }
    return directory;
}

// The paths repeat those in decryptSoftPrompt and decryptSystemPrompt. A location added there must
// be added here too, or the default-key warning will miss it.
bool hasEncryptedAssets(const fs::path& bundlePath) {
    return hasEncryptedAdapter(bundlePath) ||
           firstExisting({bundlePath / "wellbeing_softprompt.safetensors.enc",
                          bundlePath / "SoftPromptResources" / "wellbeing_softprompt.safetensors.enc",
                          bundlePath / "system-prompt.txt.enc",
                          bundlePath / "PromptResources" / "system-prompt.txt.enc"})
               .has_value();
}

// Reads the tables just as decrypt does, environment included, so the answer concerns the key that
// decrypt would use now. Both are wiped here too, since they are key material even though only a
// yes or no leaves the function.
bool usesDefaultKey() {
    KeyBytes tableA{};
    KeyBytes tableB{};
    const Wipe wipeA(tableA.data(), tableA.size());
    const Wipe wipeB(tableB.data(), tableB.size());
    try {
        readTable("BREVON_ASSET_KEY_A", BREVON_ASSET_KEY_A_HEX, tableA);
        readTable("BREVON_ASSET_KEY_B", BREVON_ASSET_KEY_B_HEX, tableB);
    } catch (const std::runtime_error&) {
        return false;
    }
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < kKeySize; ++i) any |= static_cast<std::uint8_t>(tableA[i] ^ tableB[i]);
    return any == 0;
}

void warnIfDefaultKey(const fs::path& bundlePath, spdlog::logger& logger) {
    // The file lookup comes first, so the key tables are not read for a bundle without encrypted
    // assets.
    if (!hasEncryptedAssets(bundlePath) || !usesDefaultKey()) return;
    logger.warn(
        "the bundle '{}' holds encrypted assets and the asset key is the built-in all-zero default; set "
        "BREVON_ASSET_KEY_A and BREVON_ASSET_KEY_B (build settings or environment variables) to the deployment's "
        "key",
        bundlePath.string());
}

std::optional<std::string> decryptSoftPrompt(const fs::path& bundlePath) {
    return decryptFirstExisting({bundlePath / "wellbeing_softprompt.safetensors.enc",
                                 bundlePath / "SoftPromptResources" / "wellbeing_softprompt.safetensors.enc"});
}

std::optional<std::string> decryptSystemPrompt(const fs::path& bundlePath) {
    return decryptFirstExisting(
        {bundlePath / "system-prompt.txt.enc", bundlePath / "PromptResources" / "system-prompt.txt.enc"});
}

void cleanup(const fs::path& location) noexcept {
    try {
        std::error_code error;
        // The error_code overload reports file system failures without throwing, but it can still
        // run out of memory. The catch keeps that from leaving a noexcept function, which would
        // end the process.
        fs::remove_all(location, error);
    } catch (...) {
        // Nothing to report: cleanup is best effort.
    }
}

}  // namespace brevon::composition::AdapterCrypto
