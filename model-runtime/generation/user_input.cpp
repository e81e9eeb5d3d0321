/*
 * Builds a UserInput from plain text, JSON message maps or chat messages, and turns image arrays
 * into RGBA bitmaps. The constructors taking text, a Prompt or a chat go through setPrompt, which
 * stores the prompt and, for a chat, calls adoptChatMedia to rebuild the top-level image and video
 * lists from the messages. The constructor for JSON maps stores the prompt directly and keeps the
 * lists it was given. Failures here are raised as UserInputError, whose factories fix both the
 * kind and the wording.
 */
#include "model-runtime/generation/user_input.h"

#include "tensor/ops.h"

namespace brevon::generation {

UserInputError UserInputError::unableToLoad(const std::filesystem::path& url) {
    return UserInputError(Kind::unableToLoad, "Unable to load image from URL: " + url.string() + ".");
}

UserInputError UserInputError::arrayError(std::string_view message) {
    return UserInputError(Kind::arrayError, "Error processing image array: " + std::string(message) + ".");
}

// Unlike the other two kinds, which count as invalid input, this one reaches the base class as an
// internal error.
UserInputError UserInputError::notImplemented() {
    return UserInputError(Kind::notImplemented, "This functionality is not implemented.");
}

RGBAImage UserInputImage::asImage() const {
    // No image codec is linked into this system: files are never decoded.
    if (kind() == Kind::url) throw UserInputError::unableToLoad(std::get<std::filesystem::path>(value));
    Array a = std::get<Array>(value);
    if (a.ndim() != 3) throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(a.ndim()));
    // The whole array's maximum decides the range, whatever the element type: floats 0...1 become
    // 0...255, and so does a uint8 array holding only 0 and 1. This has to come before the alpha
    // padding, because a fill of 255 would raise the maximum and suppress the scaling.
    if (tensor::max(a).item<float>() <= 1.0f) a = a.astype(tensor::float32) * 255.0f;
    // A length of 3 or 4 on the first axis is taken as channels, so [3, 480, 640] becomes [480,
    // 640, 3]. From here on the axes are height, width, channels.
    if (a.shape(0) == 3 || a.shape(0) == 4) a = tensor::transpose(a, {1, 2, 0});
    if (a.shape(2) == 3) {
        // Appends one opaque alpha value after each pixel's three channels: [480, 640, 3] becomes
        // [480, 640, 4].
        a = tensor::pad(a, {{0, 0}, {0, 0}, {0, 1}}, Array(255));
    } else if (a.shape(2) != 4) {
        throw UserInputError::arrayError("channel dimension must be last and 3/4: " + tensor::shapeToString(a.shape()));
    }
    // uint8 values already lie within 0...255, so only other types need the clamp.
    Array pixels = a.dtype() == tensor::uint8 ? a : tensor::clip(a.astype(tensor::float32), Array(0.0f), Array(255.0f));
    RGBAImage image;
    image.height = a.shape(0);
    image.width = a.shape(1);
    image.bytes = pixels.toVector<std::uint8_t>();
    return image;
}

namespace Chat {

Message Message::system(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
    return {Role::system, std::move(content), std::move(images), std::move(videos)};
}
Message Message::assistant(std::string content, std::vector<UserInputImage> images,
                           std::vector<UserInputVideo> videos) {
    return {Role::assistant, std::move(content), std::move(images), std::move(videos)};
}
Message Message::user(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
    return {Role::user, std::move(content), std::move(images), std::move(videos)};
}
// Tool results carry text only; both media lists stay empty.
Message Message::tool(std::string content) { return {Role::tool, std::move(content), {}, {}}; }

std::string_view rawValue(Message::Role role) {
    switch (role) {
        case Message::Role::user:
            return "user";
        case Message::Role::assistant:
            return "assistant";
        case Message::Role::system:
            return "system";
        case Message::Role::tool:
            return "tool";
    }
    // Reached only by a value outside the four enumerators, which is then named as a user.
    return "user";
}

// Searches through rawValue, so the spellings live in one place and both directions agree. A new
// role must be added to this list as well as to the switch.
std::optional<Message::Role> roleFromRawValue(std::string_view text) {
    for (auto role : {Message::Role::user, Message::Role::assistant, Message::Role::system, Message::Role::tool}) {
        if (rawValue(role) == text) return role;
    }
    return std::nullopt;
}

}  // namespace Chat

std::string UserInput::Prompt::description() const {
    std::string out;
    switch (kind()) {
        case Kind::text:
            return std::get<std::string>(value);
        case Kind::messages: {
            const auto& maps = std::get<std::vector<Json>>(value);
            for (size_t i = 0; i < maps.size(); ++i) {
                if (i > 0) out += "\n";
                out += maps[i].dump();
            }
            return out;
        }
        case Kind::chat: {
            const auto& messages = std::get<std::vector<Chat::Message>>(value);
            for (size_t i = 0; i < messages.size(); ++i) {
                if (i > 0) out += "\n";
                // Only the text is shown: roles and attached media leave no trace in the
                // description.
                out += messages[i].content;
            }
            return out;
        }
    }
    return out;
}

UserInput::UserInput(std::string prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::optional<std::vector<Json>> tools, std::optional<Json> additionalContext)
    : tools(std::move(tools)), additionalContext(std::move(additionalContext)) {
    // The media travel inside the single user message; setPrompt then copies them back into the
    // top-level lists, which is why the initialiser list leaves those out.
    setPrompt(Prompt::chat({Chat::Message::user(std::move(prompt), std::move(images), std::move(videos))}));
}

UserInput::UserInput(std::vector<Json> messages, std::vector<Image> images, std::vector<Video> videos,
                     std::optional<std::vector<Json>> tools, std::optional<Json> additionalContext)
    : images(std::move(images)),
      videos(std::move(videos)),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      prompt_(Prompt::messages(std::move(messages))) {}

UserInput::UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, Processing processing,
                     std::optional<std::vector<Json>> tools, std::optional<Json> additionalContext)
    : images(std::move(images)),
      videos(std::move(videos)),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(processing) {
    // Must run after the lists are initialised: a chat prompt replaces them, while a text or map
    // prompt leaves them as given.
    setPrompt(std::move(prompt));
}

UserInput::UserInput(std::vector<Chat::Message> chat, Processing processing, std::optional<std::vector<Json>> tools,
                     std::optional<Json> additionalContext)
    : tools(std::move(tools)), additionalContext(std::move(additionalContext)), processing(processing) {
    setPrompt(Prompt::chat(std::move(chat)));
}

void UserInput::setPrompt(Prompt prompt) {
    // Stored first because adoptChatMedia reads the chat from prompt_.
    prompt_ = std::move(prompt);
    if (prompt_.kind() == Prompt::Kind::chat) adoptChatMedia();
}

// Requires prompt_ to hold a chat. Clearing first keeps a second setPrompt from piling media onto
// the old lists. The order of messages is kept, so messages with two images and one image give
// three, and the messages retain their own copies.
void UserInput::adoptChatMedia() {
    images.clear();
    videos.clear();
    for (const auto& message : std::get<std::vector<Chat::Message>>(prompt_.value)) {
        images.insert(images.end(), message.images.begin(), message.images.end());
        videos.insert(videos.end(), message.videos.begin(), message.videos.end());
    }
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) const { throw UserInputError::notImplemented(); }

}  // namespace brevon::generation
