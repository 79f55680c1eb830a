// The help content: questions and answers by topic, from the configuration mirrors, else the
// product's built-in content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "core/config/config.h"

namespace core::faq {

inline constexpr std::string_view kHelpConfigSuffix = "/desktop/help-config.json";

struct Question {
  std::string ID;
  std::string Title;
  std::string Type;  // carried through to the screen
  std::string Text;
  std::optional<std::string> Link;
  static constexpr const char* kTypeScriptName = "FAQQuestion";
  BRENVO_RECORD(Question, BRENVO_FIELD(ID, "id"), BRENVO_FIELD(Title, "title"), BRENVO_FIELD(Type, "type"),
                BRENVO_FIELD(Text, "text"), BRENVO_FIELD(Link, "link"))
};

struct Topic {
  std::string ID;
  std::string Title;
  std::optional<std::vector<Question>> Questions;
  static constexpr const char* kTypeScriptName = "FAQTopic";
  BRENVO_RECORD(Topic, BRENVO_FIELD(ID, "id"), BRENVO_FIELD(Title, "title"), BRENVO_FIELD(Questions, "questions"))
};

struct Config {
  std::string MainDescription;
  std::optional<std::vector<Topic>> Topics;  // none stays apart from []
  static constexpr const char* kTypeScriptName = "FAQConfig";
  BRENVO_RECORD(Config, BRENVO_FIELD(MainDescription, "main_description"), BRENVO_FIELD(Topics, "topics"))
};

// The built-in content of `product`: ferrow's introduction with no topics, an empty tarvix
// content with no topics, and for every other product an empty text and no topic list at all.
Config BuiltInFAQConfig(std::string_view product);

// The first mirror document that loads, else the built-in content. Never fails.
Config LoadFAQConfig(const base::Context& ctx, std::string_view product,
                     const std::vector<std::string>& mirror_bases = config::MirrorBases());

}  // namespace core::faq
