/*
 * Loads the help content. Each mirror's help document is tried in order, the first that decodes is
 * answered whole, and the product's built-in content is the fallback.
 */
#include "core/faq/faq.h"

#include "core/config/mirror.h"

namespace core::faq {

Config BuiltInFAQConfig(std::string_view product) {
  if (product == "ferrow")
    return Config{"Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу поддержки.",
                  std::vector<Topic>{}};
  if (product == "tarvix") return Config{"", std::vector<Topic>{}};
  // Topics stays absent here, unlike the empty topic lists above.
  return Config{};
}

Config LoadFAQConfig(const base::Context& ctx, std::string_view product, const std::vector<std::string>& mirror_bases) {
  for (const auto& url : config::MirrorURLs(product, kHelpConfigSuffix, mirror_bases)) {
    auto doc = config::FetchDocument<Config>(ctx, url);
    // The decoded document is used as is; an empty or absent topic list is not filled from the
    // built-in content.
    if (doc) return std::move(*doc);
  }
  return BuiltInFAQConfig(product);
}

}  // namespace core::faq
