/*
 * Turns a service response into the proxy core's JSON configuration and derives the adapter name.
 * The response is first decoded into the Envelope records, and a server error or an absent
 * configuration stops there. The raw mihomo_config text is then parsed a second time into a
 * document and converted to a generic value by ToGeneric. The tun settings are forced onto it
 * before the result is written back out.
 */
#include "vless/prepare.h"

#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"

namespace vless {
namespace {

// Only a non-empty Code counts as a server error; the message is carried into the returned error
// text.
struct EnvelopeError {
  std::string Code;
  std::string LocalizedMessage;
  BRENVO_RECORD(EnvelopeError, BRENVO_FIELD(Code, "code"), BRENVO_FIELD(LocalizedMessage, "localized_message"))
};

struct EnvelopeData {
  // Kept as raw text, so the configuration is parsed separately from the envelope and can be
  // rejected with its own error.
  base::json::RawMessage MihomoConfig;
  BRENVO_RECORD(EnvelopeData, BRENVO_FIELD(MihomoConfig, "mihomo_config"))
};

struct Envelope {
  std::optional<EnvelopeData> Data;
  std::optional<EnvelopeError> Error;
  BRENVO_RECORD(Envelope, BRENVO_FIELD(Data, "data"), BRENVO_FIELD(Error, "error"))
};

// The generic value of a document: objects with sorted keys, every number a double (as a decoder
// into interface{} leaves them).
base::json::Any ToGeneric(const base::json::Dom& v) {
  switch (v.type()) {
    case base::json::Dom::value_t::object: {
      base::json::Any out = base::json::Any::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToGeneric(it.value());
      return out;
    }
    case base::json::Dom::value_t::array: {
      base::json::Any out = base::json::Any::array();
      for (const auto& item : v) out.push_back(ToGeneric(item));
      return out;
    }
    case base::json::Dom::value_t::number_integer:
    case base::json::Dom::value_t::number_unsigned:
    // All three numeric kinds become doubles, so integers above 2^53 lose precision:
    // 9007199254740993 comes out as 9007199254740992.
    case base::json::Dom::value_t::number_float: return v.get<double>();
    case base::json::Dom::value_t::string: return v.get_ref<const std::string&>();
    case base::json::Dom::value_t::boolean: return v.get<bool>();
    // Null, and any type not listed above, becomes nullptr.
    default: return nullptr;
  }
}

}  // namespace

std::string SanitizeTunnelName(std::string_view product) {
  std::string name = base::AsciiLower(base::TrimSpace(product));
  // Blank or all-space input falls back here before filtering.
  if (name.empty()) name = "mihomo";
  std::string kept;
  for (char c : name)
    if (c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) kept += c;
  // The second fallback covers names whose every character was dropped. For example, "Ключ" is all
  // non-ASCII bytes, so it becomes "mihomo-vless", while " Brenvo VPN! " becomes
  // "brenvovpn-vless".
  if (kept.empty()) kept = "mihomo";
  return kept + "-vless";
}

base::Result<std::string> PrepareMihomoConfig(std::string_view body, const std::string& tunnel_name) {
  body = base::TrimSpace(body);
  if (body.empty()) return base::Errorf("vless: empty response body");
  Envelope env;
  if (base::Error e = base::json::UnmarshalInto(body, env)) return base::Errorf("vless: parse envelope: %w", e);
  // An error object with an empty code is ignored, and the data is examined as if there were no
  // error.
  if (env.Error && !env.Error->Code.empty())
    return base::Errorf("vless: server error %s: %s", env.Error->Code, env.Error->LocalizedMessage);
  // A null configuration is as good as none.
  if (!env.Data || env.Data->MihomoConfig.text.empty() || env.Data->MihomoConfig.text == "null")
    return base::Errorf("vless: envelope missing data.mihomo_config");

  auto dom = base::json::Parse(env.Data->MihomoConfig.text);
  if (!dom) return base::Errorf("vless: parse mihomo_config: %w", dom.error());
  // Valid JSON that is not an object, such as an array or a string, is rejected with a type error
  // rather than a parse error.
  if (!dom->is_object())
    return base::Errorf("vless: parse mihomo_config: %w", base::json::TypeError(*dom, "map[string]interface {}", {}));
  base::json::Any config = ToGeneric(*dom);

  // An existing tun object keeps its other keys, for example "mtu". A missing or non-object tun is
  // replaced by an empty object.
  base::json::Any tun = config.contains("tun") && config["tun"].is_object() ? config["tun"] : base::json::Any::object();
  // enable and device are overwritten unconditionally, so a server-sent device name never reaches
  // the core.
  tun["enable"] = true;
  tun["device"] = tunnel_name;
  // A server-chosen stack such as "system" is kept; only an absent one defaults to gvisor.
  if (!tun.contains("stack")) tun["stack"] = "gvisor";
  config["tun"] = std::move(tun);

  base::json::Writer w;
  w.AnyValue(config);
  return w.Take();
}

}  // namespace vless
