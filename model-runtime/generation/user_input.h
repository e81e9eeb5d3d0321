#pragma once

// One prompt before tokenisation (UserInput), the messages of a conversation (Chat::Message), and the
// processor that turns a prompt into model input.
//
// Images and videos are carried for vision models; no processor of this system reads them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model-runtime/language_model.h"
#include "support/error.h"
#include "support/json/json.h"

namespace brevon::generation {

using Json = brevon::json::Json;
using runtime::LMInput;
using tensor::Array;

class UserInputError : public Error {
public:
    enum class Kind { unableToLoad, arrayError, notImplemented };

    // "Unable to load image from URL: <path>."
    static UserInputError unableToLoad(const std::filesystem::path& url);
    // "Error processing image array: <message>."
    static UserInputError arrayError(std::string_view message);
    // "This functionality is not implemented."
    static UserInputError notImplemented();

    Kind kind() const { return kind_; }

private:
    UserInputError(Kind kind, const std::string& message)
        : Error(kind == Kind::notImplemented ? ErrorKind::internal : ErrorKind::invalidInput, message), kind_(kind) {}
    Kind kind_;
};

// 8-bit RGBA pixels, rows of width * 4 bytes, sRGB.
struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

struct UserInputImage {
    enum class Kind { url, array };
    std::variant<std::filesystem::path, Array> value;

    static UserInputImage url(std::filesystem::path path) { return {std::move(path)}; }
    static UserInputImage array(Array pixels) { return {std::move(pixels)}; }
    Kind kind() const { return static_cast<Kind>(value.index()); }

    // The pixels as an RGBA bitmap. An array must be 3-D with 3 or 4 channels first or last; values of
    // at most 1 are scaled by 255; values are clamped to 0...255. Throws UserInputError.
    RGBAImage asImage() const;
};

struct UserInputVideoFrame {
    Array frame;
    double timeStamp = 0.0;  // seconds
};

struct UserInputVideo {
    enum class Kind { url, frames };
    std::variant<std::filesystem::path, std::vector<UserInputVideoFrame>> value;

    static UserInputVideo url(std::filesystem::path path) { return {std::move(path)}; }
    static UserInputVideo frames(std::vector<UserInputVideoFrame> frames) { return {std::move(frames)}; }
    Kind kind() const { return static_cast<Kind>(value.index()); }
};

namespace Chat {

struct Message {
    enum class Role { user, assistant, system, tool };

    Role role = Role::user;
    std::string content;
    std::vector<UserInputImage> images;
    std::vector<UserInputVideo> videos;

    static Message system(std::string content, std::vector<UserInputImage> images = {},
                          std::vector<UserInputVideo> videos = {});
    static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                             std::vector<UserInputVideo> videos = {});
    static Message user(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
    static Message tool(std::string content);
};

// "user", "assistant", "system", "tool".
std::string_view rawValue(Message::Role role);
// Exactly those four strings (case-sensitive); anything else is absent.
std::optional<Message::Role> roleFromRawValue(std::string_view text);

}  // namespace Chat

struct UserInput {
    using Image = UserInputImage;
    using Video = UserInputVideo;
    using VideoFrame = UserInputVideoFrame;

    struct Prompt {
        enum class Kind { text, messages, chat };
        std::variant<std::string, std::vector<Json>, std::vector<Chat::Message>> value;

        static Prompt text(std::string text) { return {std::move(text)}; }
        static Prompt messages(std::vector<Json> maps) { return {std::move(maps)}; }
        static Prompt chat(std::vector<Chat::Message> messages) { return {std::move(messages)}; }
        Kind kind() const { return static_cast<Kind>(value.index()); }

        // The text; each map as compact JSON; or each message's content; joined with "\n".
        std::string description() const;
    };

    struct Processing {
        struct Size {
            double width = 0;
            double height = 0;
        };
        std::optional<Size> resize;
    };

    // A chat of one user message with the text and media.
    explicit UserInput(std::string prompt, std::vector<Image> images = {}, std::vector<Video> videos = {},
                       std::optional<std::vector<Json>> tools = std::nullopt,
                       std::optional<Json> additionalContext = std::nullopt);
    // Ready-made message maps.
    explicit UserInput(std::vector<Json> messages, std::vector<Image> images = {}, std::vector<Video> videos = {},
                       std::optional<std::vector<Json>> tools = std::nullopt,
                       std::optional<Json> additionalContext = std::nullopt);
    // For a chat prompt the media come from its messages and the given lists are not used.
    UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, Processing processing,
              std::optional<std::vector<Json>> tools = std::nullopt,
              std::optional<Json> additionalContext = std::nullopt);
    explicit UserInput(std::vector<Chat::Message> chat, Processing processing = {},
                       std::optional<std::vector<Json>> tools = std::nullopt,
                       std::optional<Json> additionalContext = std::nullopt);

    const Prompt& prompt() const { return prompt_; }
    // A chat prompt rebuilds images and videos from its messages; other prompts leave them.
    void setPrompt(Prompt prompt);

    std::vector<Image> images;
    std::vector<Video> videos;
    std::optional<std::vector<Json>> tools;
    std::optional<Json> additionalContext;
    Processing processing;

private:
    void adoptChatMedia();
    Prompt prompt_;
};

// Turns a UserInput into model input (applies the chat template and tokenises). Throws on failure.
class UserInputProcessor {
public:
    virtual ~UserInputProcessor() = default;
    virtual LMInput prepare(const UserInput& input) const = 0;
};

// The processor of a context built around ready-made prompt tokens: always fails with notImplemented.
class StandInUserInputProcessor : public UserInputProcessor {
public:
    LMInput prepare(const UserInput& input) const override;
};

}  // namespace brevon::generation
