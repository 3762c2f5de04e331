// Chat messages, prompt input and the two message generators.
#include <gtest/gtest.h>

#include "lm/common/MessageGenerator.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;

// The expected strings list role before content, so the comparisons also pin the key order within
// a message.
std::string dump(const std::vector<DynamicDictionary>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.dump() + ";";
  return out;
}

// The name serves as a marker that is read back through url(); these images are never decoded.
UserInputImage tagged(const std::string& name) { return UserInputImage::fromURL(name); }

TEST(ChatMessageTest, RolesParseExactly) {
  EXPECT_EQ(Chat::roleFromString("tool"), Chat::Role::tool);
  // Matching is case-sensitive, and an unknown name yields an empty optional instead of an
  // exception.
  for (const char* bad : {"User", "USER", ""}) EXPECT_EQ(Chat::roleFromString(bad), std::nullopt) << bad;
  // A role hashes like its string form.
  EXPECT_EQ(std::hash<Chat::Role>{}(Chat::Role::user), std::hash<std::string>{}("user"));
}

TEST(ChatMessageTest, GeneratorsKeepOrDropSystemMessages) {
  std::vector<Chat::Message> chat = {Chat::Message::system("s1"), Chat::Message::user("u", {tagged("a"), tagged("b")}),
                                     Chat::Message::system("s2"), Chat::Message::assistant("a")};
  EXPECT_EQ(dump(DefaultMessageGenerator().generate(chat)),
            R"({"role":"system","content":"s1"};{"role":"user","content":"u"};)"
            R"({"role":"system","content":"s2"};{"role":"assistant","content":"a"};)");
  // System messages are dropped wherever they stand, here first and third, and the rest keep their
  // order.
  EXPECT_EQ(dump(NoSystemMessageGenerator().generate(chat)),
            R"({"role":"user","content":"u"};{"role":"assistant","content":"a"};)");
  // Filtering belongs to the list overload; a single system message passed on its own is still
  // converted.
  EXPECT_EQ(NoSystemMessageGenerator().generate(Chat::Message::system("x")).dump(), R"({"role":"system","content":"x"})");
  // The vector type is spelled out to select the list overload; an empty list gives an empty
  // result.
  EXPECT_TRUE(DefaultMessageGenerator().generate(std::vector<Chat::Message>{}).empty());

  // Raw dictionaries pass through either generator unchanged; text becomes one user message.
  std::vector<DynamicDictionary> raw = {DynamicDictionary{{"role", "system"}, {"content", "keep"}}};
  EXPECT_EQ(dump(NoSystemMessageGenerator().generate(UserInput::fromMessages(raw))), R"({"role":"system","content":"keep"};)");
  UserInput text{.prompt = std::string("hello")};
  EXPECT_EQ(dump(NoSystemMessageGenerator().generate(text)), R"({"role":"user","content":"hello"};)");
}

TEST(ChatMessageTest, ChatPromptsGatherTheirMedia) {
  // The text becomes a chat with one user message, and the image shows up both on that message and
  // on the input.
  UserInput single = UserInput::fromText("hi", {tagged("i")});
  ASSERT_EQ(single.images.size(), 1u);
  EXPECT_EQ(single.images[0].url(), "i");
  const auto& chat = std::get<std::vector<Chat::Message>>(single.prompt);
  EXPECT_EQ(chat.at(0).role, Chat::Role::user);
  EXPECT_EQ(chat.at(0).images.size(), 1u);

  // Setting a chat prompt replaces the gathered images: "i" disappears and the new ones follow in
  // message order.
  single.setPrompt(std::vector<Chat::Message>{Chat::Message::user("x", {tagged("a")}),
                                              Chat::Message::user("y", {tagged("b"), tagged("c")})});
  std::string urls;
  for (const auto& i : single.images) urls += i.url();
  EXPECT_EQ(urls, "abc");
  // Plain text carries no media, so the three images from the previous prompt stay.
  single.setPrompt(std::string("plain"));
  EXPECT_EQ(single.images.size(), 3u);

  // With a chat prompt the media come from its messages, so the separately passed "z" is ignored.
  auto ignoring = UserInput::fromPrompt(std::vector<Chat::Message>{Chat::Message::user("m")}, {tagged("z")}, {}, {});
  EXPECT_TRUE(ignoring.images.empty());
  // The description joins the message contents with line ends and leaves out the roles.
  EXPECT_EQ(describe(std::vector<Chat::Message>{Chat::Message::user("a"), Chat::Message::assistant("b")}), "a\nb");
}

TEST(ChatMessageTest, ImageArraysBecomeRGBA) {
  // The channel axis comes first here, yet the result has height 64 and width 48, so this layout
  // is accepted and rearranged.
  auto rgba = UserInputImage::fromArray(mx::full({3, 64, 48}, 0.5f)).asRGBAImage();
  EXPECT_EQ(rgba.width, 48);
  EXPECT_EQ(rgba.height, 64);
  ASSERT_EQ(rgba.pixels.size(), 48u * 64u * 4u);
  // 0.5 * 255 is 127.5, which is truncated to 127. The input has three channels, so alpha is
  // filled in as 255.
  EXPECT_EQ(rgba.pixels[0], 127);
  EXPECT_EQ(rgba.pixels[3], 255);
  // Neither the first nor the last dimension is 3 or 4, so no channel axis can be found and the
  // message reports the whole shape.
  expectThrowWhat<UserInputError>([] { UserInputImage::fromArray(mx::zeros({64, 48, 5})).asRGBAImage(); },
                                  "Error processing image array: channel dimension must be last and 3/4: [64, 48, 5].");
  // The number in this message is the count of dimensions, not a size.
  expectThrowWhat<UserInputError>([] { UserInputImage::fromArray(mx::zeros({4, 4})).asRGBAImage(); },
                                  "Error processing image array: array must have 3 dimensions: 2.");
  expectThrowWhat<UserInputError>([] { UserInputImage::fromURL("https://example.invalid/a.png").asRGBAImage(); },
                                  "Unable to load image from URL: https://example.invalid/a.png.");
  expectThrowWhat<UserInputError>([] { StandInUserInputProcessor().prepare(UserInput::fromText("x")); },
                                  "This functionality is not implemented.");
}

}  // namespace
}  // namespace lm
