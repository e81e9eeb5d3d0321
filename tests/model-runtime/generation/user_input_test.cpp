/*
 * Pins how chat, text and ready-made message prompts turn into role/content maps, how media moves
 * between messages and their input, and how image arrays become RGBA bytes. Images are built from
 * a small number used as pixel value, so a list of images can be compared as a list of integers,
 * in order. The last test runs a processor from input through the chat template to token ids, then
 * decodes the ids to check the wording. Failure cases check both the error kind and the exact
 * text.
 */
#include "model-runtime/generation/user_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-runtime/generation/message_generator.h"
#include "tensor/ops.h"
#include "tests/model-runtime/generation/library_tokenizer.h"

namespace brevon::generation {
namespace {

using Role = Chat::Message::Role;

// The tag fills a single three-channel pixel of type uint8, so it has to lie between 0 and 255 to
// be read back unchanged.
UserInputImage image(int tag) { return UserInputImage::array(tensor::full({1, 1, 3}, Array(tag), tensor::uint8)); }

// Works for array images alone: std::get throws std::bad_variant_access if the variant holds
// another kind. All three channels are equal, so the first is enough.
int tagOf(const UserInputImage& image) { return std::get<Array>(image.value).toVector<int>().at(0); }

std::vector<int> tags(const std::vector<UserInputImage>& images) {
    std::vector<int> out;
    for (const auto& i : images) out.push_back(tagOf(i));
    return out;
}

std::vector<std::string> roles(const std::vector<Json>& maps) {
    std::vector<std::string> out;
    for (const auto& map : maps) out.push_back(map.at("role").get<std::string>());
    return out;
}

TEST(ChatMessage, RolesHaveExactRawValues) {
    for (auto [role, text] : std::vector<std::pair<Role, std::string>>{
             {Role::user, "user"}, {Role::assistant, "assistant"}, {Role::system, "system"}, {Role::tool, "tool"}}) {
        EXPECT_EQ(Chat::rawValue(role), text);
        EXPECT_EQ(Chat::roleFromRawValue(text), role);
    }
    EXPECT_FALSE(Chat::roleFromRawValue("User").has_value());
    EXPECT_FALSE(Chat::roleFromRawValue("developer").has_value());
}

TEST(MessageGenerators, MapsHaveRoleAndContentOnly) {
    const std::vector<Chat::Message> chat = {Chat::Message::system("Be brief."), Chat::Message::user("Hi", {image(1)}),
                                             Chat::Message::assistant("Hello")};
    UserInput input(chat);
    auto maps = DefaultMessageGenerator().generate(input);
    EXPECT_EQ(roles(maps), (std::vector<std::string>{"system", "user", "assistant"}));
    // Json equality compares the whole object, so an additional key would fail here as well as a
    // wrong value.
    EXPECT_EQ(maps[1], (Json{{"role", "user"}, {"content", "Hi"}}));  // the image leaves no trace

    // The same input is used again: dropping the system message shifts the user message to index
    // 0.
    auto withoutSystem = NoSystemMessageGenerator().generate(input);
    EXPECT_EQ(roles(withoutSystem), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_EQ(withoutSystem[0].at("content"), "Hi");

    EXPECT_EQ(DefaultMessageGenerator().generate(Chat::Message::tool("42")),
              (Json{{"role", "tool"}, {"content", "42"}}));
    // A plain text prompt has no roles of its own and comes out as one user message.
    auto text = NoSystemMessageGenerator().generate(UserInput(UserInput::Prompt::text("plain"), {}, {}, {}));
    EXPECT_EQ(text, (std::vector<Json>{Json{{"role", "user"}, {"content", "plain"}}}));
}

TEST(MessageGenerators, MessageMapsPassUntouched) {
    // The "extra" key and the system entry are the point: ready-made maps are not filtered, even
    // by the generator that drops system messages from a chat.
    const std::vector<Json> maps = {Json{{"role", "system"}, {"content", "s"}, {"extra", 1}},
                                    Json{{"role", "user"}, {"content", "u"}}};
    EXPECT_EQ(DefaultMessageGenerator().generate(UserInput(maps)), maps);
    EXPECT_EQ(NoSystemMessageGenerator().generate(UserInput(maps)), maps);
}

TEST(UserInput, ChatPromptsCarryTheirMessagesMedia) {
    // A string with images becomes a chat prompt of one user message, and the images are then
    // visible both on that message and on the input.
    UserInput single("look", {image(1), image(2)});
    ASSERT_EQ(single.prompt().kind(), UserInput::Prompt::Kind::chat);
    const auto& messages = std::get<std::vector<Chat::Message>>(single.prompt().value);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].role, Role::user);
    EXPECT_EQ(tags(messages[0].images), (std::vector<int>{1, 2}));
    EXPECT_EQ(tags(single.images), (std::vector<int>{1, 2}));

    // The input's list joins the messages' images in message order: 1 from the first, none from
    // the second, 2 and 3 from the third.
    UserInput chat({Chat::Message::user("a", {image(1)}), Chat::Message::assistant("b"),
                    Chat::Message::user("c", {image(2), image(3)})});
    EXPECT_EQ(tags(chat.images), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(chat.prompt().description(), "a\nb\nc");

    // The given lists are not used for a chat prompt.
    UserInput explicitChat(UserInput::Prompt::chat({Chat::Message::user("x")}), {image(9)}, {}, {});
    EXPECT_TRUE(explicitChat.images.empty());

    // Switching to a text prompt leaves the collected images alone, while switching to a chat
    // prompt replaces them with that chat's media, here none.
    chat.setPrompt(UserInput::Prompt::text("t"));
    EXPECT_EQ(tags(chat.images), (std::vector<int>{1, 2, 3}));
    chat.setPrompt(UserInput::Prompt::chat({Chat::Message::user("no media")}));
    EXPECT_TRUE(chat.images.empty());
}

TEST(UserInput, ImageArraysBecomeRGBA) {
    // Three planes of 2x2 values. The first pixel takes element 0 of each plane, at offsets 0, 4
    // and 8, which gives 10, 50, 90, and then an opaque alpha of 255.
    Array channelsFirst = Array(std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 200}, {3, 2, 2});
    RGBAImage rgba = UserInputImage::array(channelsFirst).asImage();
    EXPECT_EQ(rgba.width, 2);
    EXPECT_EQ(rgba.height, 2);
    ASSERT_EQ(rgba.bytes.size(), 16u);
    EXPECT_EQ((std::vector<uint8_t>(rgba.bytes.begin(), rgba.bytes.begin() + 4)),
              (std::vector<uint8_t>{10, 50, 90, 255}));
    for (size_t i = 3; i < 16; i += 4) EXPECT_EQ(rgba.bytes[i], 255);

    // Float pixels are scaled, 1.0 to 255, and a last dimension of 4 already carries alpha.
    RGBAImage scaled = UserInputImage::array(tensor::full({1, 1, 4}, Array(1.0f))).asImage();
    EXPECT_EQ(scaled.bytes, (std::vector<uint8_t>{255, 255, 255, 255}));

    struct Row {
        std::string name;
        Array pixels;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"two dimensions", tensor::zeros({2, 2}, tensor::uint8),
         "Error processing image array: array must have 3 dimensions: 2."},
        {"five channels", tensor::full({2, 2, 5}, Array(9), tensor::uint8),
         "Error processing image array: channel dimension must be last and 3/4: [2, 2, 5]."},
    };
    for (const auto& row : rows) {
        // ADD_FAILURE runs when nothing was thrown. It does not leave the loop, so the remaining
        // row is still checked.
        try {
            UserInputImage::array(row.pixels).asImage();
            ADD_FAILURE() << row.name;
        } catch (const UserInputError& error) {
            EXPECT_EQ(error.kind(), UserInputError::Kind::arrayError) << row.name;
            EXPECT_EQ(std::string(error.what()), row.message) << row.name;
        }
    }
}

TEST(UserInputProcessors, StandInRefusesAndTheLanguageModelProcessorAppliesTheTemplate) {
    try {
        StandInUserInputProcessor().prepare(UserInput("x"));
        ADD_FAILURE();
    } catch (const UserInputError& error) {
        EXPECT_EQ(error.kind(), UserInputError::Kind::notImplemented);
        EXPECT_STREQ(error.what(), "This functionality is not implemented.");
    }

    auto tokenizer = testing::qwen3Tokenizer();
    ChatTemplateInputProcessor processor(tokenizer);
    LMInput input = processor.prepare(UserInput("Hello there"));
    auto ids = input.text.tokens.toVector<TokenId>();
    // Checking decoded text by substring and ending leaves open what the template puts before the
    // user turn. The open assistant header at the end is where generation continues.
    std::string text = tokenizer->decode(ids);
    EXPECT_NE(text.find("<|im_start|>user\nHello there<|im_end|>"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("<|im_start|>assistant\n")) << text;
}

}  // namespace
}  // namespace brevon::generation
